#pragma once
// What the fault servers share: a socket listening on a free port of a loopback address, an io_context
// run on a thread of its own, and the loop that hands each accepted connection to the server.
//
// Sessions refer to their server without owning it. The destructor stops the context, joins the thread
// and destroys the context with the frames of the sessions still open, so a server destroys its Listener
// before the state its sessions use.
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/async.hpp"

namespace jorv::testservers {

class Listener {
  public:
    // Called on the server's thread as each connection is accepted, before the next accept, so what it
    // records is in the order of acceptance; the task it gives runs on the server's context.
    using Serve = std::function<common::Task<void>(asio::ip::tcp::socket)>;

    Listener(std::string_view address, Serve serve);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    common::Task<void> accept_loop();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    Serve serve_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace jorv::testservers
