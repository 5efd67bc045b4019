#pragma once
// The FTP control connection: commands out, replies (single- and multi-line) in, and the parsing of
// passive-mode answers. Internal to the FTP sources and their tests.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "core/net/ftp.hpp"

namespace jorv::core::ftp {

struct Reply {
    int code = 0;
    std::string text;  // the first line after the code, cleaned for display
    std::string line() const { return std::to_string(code) + " " + text; }
};

// The error for a reply the step did not expect; its text starts with the reply's code.
ProtocolError unexpected_reply(const Reply& reply);

// The port in a 227 answer "(h1,h2,h3,h4,p1,p2)"; the address part is read but never used.
std::optional<std::uint16_t> pasv_port(std::string_view text);
// The port in a 229 answer "(|||port|)" with any delimiter character.
std::optional<std::uint16_t> epsv_port(std::string_view text);

class Control {
  public:
    explicit Control(asio::any_io_executor ex) : socket_(std::move(ex)) {}

    // Resolves `host` (without brackets) and connects to each address in turn.
    common::Task<std::expected<void, ProtocolError>> connect(const std::string& host, std::uint16_t port);
    // The next complete reply.
    common::Task<std::expected<Reply, ProtocolError>> reply();
    // Sends one command line and reads its reply; `shown` is what the log says was sent.
    common::Task<std::expected<Reply, ProtocolError>> command(std::string line, std::string_view shown = {});

    std::expected<asio::ip::tcp::endpoint, std::string> peer() const;
    asio::any_io_executor executor() { return socket_.get_executor(); }

  private:
    common::Task<std::expected<std::string, ProtocolError>> read_line();

    asio::ip::tcp::socket socket_;
    std::string in_;
};

}  // namespace jorv::core::ftp
