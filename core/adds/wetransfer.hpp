#pragma once
// WeTransfer share links: recognising one, and asking the transfer service for the file behind it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "core/net/http.hpp"

namespace jorv::core::wetransfer {

// The service's public web domain: share links live on it and on its subdomains.
inline constexpr std::string_view kDomain = "wetransfer.com";

struct Link {
    std::string api_base;  // without a trailing "/"
    std::string transfer_id;
    std::string security_hash;
    std::string intent = "entire_transfer";
    std::vector<std::string> file_ids;
    std::optional<std::string> recipient_id;
    std::optional<std::string> password;
    std::optional<std::string> domain_user_id;
    std::optional<std::string> access_token;
    std::optional<std::string> order_access_token;
    std::optional<std::string> local_storage_id;
    std::optional<std::string> current_team_id;
    bool encrypted = false;
};

struct DirectLink {
    std::string url;
    std::string name;
    std::optional<std::uint64_t> size;
};

// None: not a link this program can resolve (the address is then an ordinary one).
std::optional<Link> link_of(std::string_view text);

// The JSON body of one API call.
std::string request_body(const Link& link);

common::Task<std::expected<nlohmann::json, std::string>> request(http::Client client, Link link,
                                                                 std::string action);
common::Task<std::expected<DirectLink, std::string>> direct_link(http::Client client, Link link);

// Where the API is reached. Only the tests' hook changes it (to a loopback server), and then it
// replaces the whole base that a link would give.
class Endpoint {
  public:
    static std::string api_base(const Link& link);

  private:
    friend struct TestHooks;
    static void set_override(std::optional<std::string> base);
};

}  // namespace jorv::core::wetransfer
