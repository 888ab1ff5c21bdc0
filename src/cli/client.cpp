#include "cli/client.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "control/wire.hpp"

namespace quillmar::cli {

Answer ask(std::uint16_t port, const nlohmann::json& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {Answer::Kind::noDaemon, {}};

  // A failed send still leaves whatever the daemon answered to read.
  asio::write(socket, asio::buffer(wireLine(request)), ec);
  std::string received;
  const std::size_t lineLength = asio::read_until(socket, asio::dynamic_buffer(received), LINE_END, ec);
  if (!ec) received.resize(lineLength - 1);
  if (received.empty() && ec) return {Answer::Kind::noReply, {}};
  return {Answer::Kind::reply, std::move(received)};
}

}  // namespace quillmar::cli
