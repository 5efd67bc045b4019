#pragma once
// The test bridge's HTTP reading and writing: one connection's requests, read head first, each handed to
// the bridge's routes, and their answers written back. It knows no route, token or window.
#include <asio/ip/tcp.hpp>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/platform.hpp"
#include "common/async.hpp"

namespace jorv::app::shell::wire {

// The decoded value of a query key; none when the key is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
// A request header by its lower-case name.
const std::string* header(const Request& r, std::string_view name);

Response json_response(int status, std::string body);
// A refusal: the reason as a JSON string.
Response refused(int status, std::string_view why);

// What a route does with one request: answers it, or takes the connection over (an event stream) and
// returns none once it is done with it.
using Route =
    std::function<common::Task<std::optional<Response>>(Request, std::shared_ptr<asio::ip::tcp::socket>)>;

// Whether a request may come in, judged on its head alone: none to go on, or the refusal.
using Admit = std::function<std::optional<Response>(const Request&)>;

// The open connections of one listener, within a cap. Used from the listener's one thread only.
class Connections {
  public:
    explicit Connections(std::size_t cap) : cap_(cap) {}
    // Makes room for one more: past the cap, the connection that has waited longest for a request
    // head is closed; false when every connection is busy (the new one is then to be closed).
    bool make_room();
    // Closes every connection: each reader ends, and a busy one's answer meets a closed socket.
    void close_all();

  private:
    friend common::Task<void> serve(std::shared_ptr<asio::ip::tcp::socket>, Route, Admit, Connections&);
    struct Entry {
        std::shared_ptr<asio::ip::tcp::socket> sock;
        bool waiting = true;
    };
    std::size_t cap_;
    std::list<Entry> open_;
};

// Serves one connection until the peer or a route ends it. Each head must come within the head deadline;
// a refused request is answered before its body is read, and the connection closed.
common::Task<void> serve(std::shared_ptr<asio::ip::tcp::socket> sock, Route route, Admit admit,
                         Connections& connections);

}  // namespace jorv::app::shell::wire
