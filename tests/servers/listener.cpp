/*
 * Binds port 0 so the system picks a free port, and starts the accept loop and its thread only
 * after port_ holds the real number.
 */
#include "tests/servers/listener.hpp"

#include <utility>

namespace jorv::testservers {

using asio::ip::tcp;

Listener::Listener(std::string_view address, Serve serve) : serve_(std::move(serve)) {
    tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

Listener::~Listener() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

common::Task<void> Listener::accept_loop() {
    for (;;) {
        auto [ec, sock] = co_await acceptor_.async_accept(common::use_tuple);
        if (ec) co_return;
        asio::co_spawn(io_, serve_(std::move(sock)), asio::detached);
    }
}

}  // namespace jorv::testservers
