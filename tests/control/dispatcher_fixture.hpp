#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <string_view>
#include <thread>

#include "control/dispatcher.hpp"
#include "support/harmless.hpp"
#include "support/recording_tunnel.hpp"
#include "support/support.hpp"

namespace quillmar::test {

// Harmless settings under `dir` with their run directory made. Root and the members of
// `controlGroup` may drive the tunnel, everyone when it is empty.
inline Settings controlSettings(const TempDir& dir, std::string controlGroup = "") {
  Settings s = harmlessSettings(dir.path());
  s.controlGroup = std::move(controlGroup);
  std::filesystem::create_directories(s.run);
  return s;
}

// A dispatcher over a work executor with a thread of its own and a pool for what blocks, and the
// recording tunnel it drives.
struct TunnelOnWork {
  TunnelOnWork() = default;
  // With `controlGroup` as the group whose members may drive the tunnel besides root.
  explicit TunnelOnWork(std::string controlGroup) : settings(controlSettings(dir, std::move(controlGroup))) {}

  TempDir dir;
  Settings settings = controlSettings(dir);
  RecordingTunnel tunnel{[this] {
    if (work.get_executor().running_in_this_thread()) return Ran::onWork;
    return blocking.get_executor().running_in_this_thread() ? Ran::onBlocking : Ran::onCaller;
  }};
  asio::io_context work{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(work);
  std::thread workThread{[this] { work.run(); }};
  asio::thread_pool blocking{2};
  Dispatcher dispatcher{settings, tunnel, work.get_executor(), blocking.get_executor()};

  ~TunnelOnWork() {
    blocking.join();
    busy.reset();
    work.stop();
    workThread.join();
  }

  // The reply to `request` from a peer that cannot be looked up.
  Reply ask(std::string_view request) { return askFrom(request, Peer()); }

  Reply askFrom(std::string_view request, const Peer& peer) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    dispatcher.dispatchCommand(request, peer, [answered](Reply r) { answered->set_value(std::move(r)); });
    if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no reply";
    return reply.get();
  }
};

// Holds the work executor until released, the way a long connect does.
class BusyWork {
 public:
  explicit BusyWork(asio::io_context& work) {
    auto running = started.get_future();
    asio::post(work, [this, until = released.get_future()] {
      started.set_value();
      until.wait_for(std::chrono::seconds(20));
    });
    running.wait();
  }
  ~BusyWork() { release(); }
  void release() {
    if (!done) released.set_value();
    done = true;
  }

 private:
  std::promise<void> started, released;
  bool done = false;
};

struct DispatcherFixture : ::testing::Test, TunnelOnWork {};

}  // namespace quillmar::test
