#pragma once
// Owners for libcurl's handles, so that every handle is released once, on every path.
#include <curl/curl.h>

#include <memory>

namespace jorv::core::http {

namespace detail {
struct CurlEasyDelete {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDelete {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlSlistDelete {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDelete {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlFreeDelete {
    void operator()(char* p) const { curl_free(p); }
};
}  // namespace detail

// An easy handle. A handle still added to a multi handle must be removed from it (on the thread that
// owns the multi handle) before its owner lets go of it.
using CurlEasy = std::unique_ptr<CURL, detail::CurlEasyDelete>;
using CurlMulti = std::unique_ptr<CURLM, detail::CurlMultiDelete>;
using CurlSlist = std::unique_ptr<curl_slist, detail::CurlSlistDelete>;
using CurlUrl = std::unique_ptr<CURLU, detail::CurlUrlDelete>;
// A string libcurl allocated (curl_url_get, curl_easy_escape...).
using CurlString = std::unique_ptr<char, detail::CurlFreeDelete>;

// Appends a header line; false (the list unchanged) when libcurl cannot allocate.
inline bool append(CurlSlist& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

}  // namespace jorv::core::http
