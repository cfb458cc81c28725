#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/single_instance.hpp"

namespace tarnwell_lib::platform::single_instance {
namespace {

namespace fs = std::filesystem;

// Launches handed to the running instance, collected from its listener thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> launches;
  std::function<void(Launch)> callback() {
    return [this](Launch l) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // Waits (as a guard against a hang, not a timing check) until `n` launches arrived.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return launches.size() >= n; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwell-single-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "run";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Options options(Received& received) { return Options{.dir = dir_, .accepted_uid = ::getuid(), .on_second_instance = received.callback()}; }
  // Sends raw bytes to the running instance as a foreign program would.
  void send_raw(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack;
    (void)::recv(fd, &ack, 1, 0);
    ::close(fd);
  }
  fs::path root_;
  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  Received received;
  auto first = acquire(options(received), Launch{{"/usr/bin/tarnwell"}, "/home/u"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const Launch with_link{{"/usr/bin/tarnwell", "tarnwellhq://slack?key=abc"}, "/home/u/docs"};
  const Launch bare{{"/usr/bin/tarnwell"}, "/"};
  // Arguments are bytes: very long ones and binary ones arrive unchanged.
  const Launch hostile{{"/usr/bin/tarnwell", std::string(200000, 'k'), std::string("\xff\xfe\x01 ?key=\x80", 9)}, "/tmp"};
  for (const Launch* l : {&with_link, &bare, &hostile}) {
    Received unused;
    auto second = acquire(options(unused), *l);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
  }
  ASSERT_TRUE(received.wait_for(3));
  std::lock_guard lock(received.mu);
  ASSERT_EQ(received.launches.size(), 3u);
  EXPECT_EQ(received.launches[0], with_link);
  EXPECT_EQ(received.launches[1], bare);
  EXPECT_EQ(received.launches[2], hostile);
}

TEST_F(SingleInstanceTest, BadMessagesAreDroppedAndTheInstanceKeepsServing) {
  Received received;
  auto first = acquire(options(received), Launch{{"tarnwell"}, "/"});
  ASSERT_TRUE(first);
  send_raw("rm -rf /");
  send_raw(encode(Launch{{"tarnwell", "x"}, "/"}).substr(0, 12));  // truncated
  send_raw("TWSI1" + std::string(kMaxMessageBytes, 'a'));           // over the size limit
  const Launch good{{"tarnwell", "tarnwellhq://x?key=k"}, "/"};
  auto second = acquire(options(received), good);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard lock(received.mu);
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0], good);
}

TEST_F(SingleInstanceTest, PeersOfAnotherUserAreRefused) {
  Received received;
  Options o = options(received);
  o.accepted_uid = ::getuid() + 1;  // this process now counts as another user
  auto first = acquire(o, Launch{{"tarnwell"}, "/"});
  ASSERT_TRUE(first);
  Received unused;
  auto second = acquire(options(unused), Launch{{"tarnwell", "x"}, "/"});
  ASSERT_FALSE(second);
  // The refusal closes the connection: the launch sees it while sending or while waiting.
  const std::string prefix = "another instance is running, and this launch could not be handed over to it: ";
  EXPECT_THAT(second.error(), ::testing::AnyOf(prefix + "the running instance did not take the launch",
                                               prefix + "could not hand the launch over: Broken pipe (os error 32)"));
  std::lock_guard lock(received.mu);
  EXPECT_TRUE(received.launches.empty());
}

TEST_F(SingleInstanceTest, AfterTheFirstEndsTheNextLaunchRunsItself) {
  Received received;
  {
    auto first = acquire(options(received), Launch{{"tarnwell"}, "/"});
    ASSERT_TRUE(first);
  }
  auto next = acquire(options(received), Launch{{"tarnwell"}, "/"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->handed_over());
}

// A launch that may not hand over (a run under a test driver) neither sends its arguments to the
// running instance nor counts as handed over; when it is the first, it takes later launches in.
TEST_F(SingleInstanceTest, ALaunchThatMayNotHandOverKeepsToItself) {
  Received received;
  auto first = acquire(options(received), Launch{{"tarnwell"}, "/"});
  ASSERT_TRUE(first);
  Received unused;
  Options keep = options(unused);
  keep.hand_over = false;
  auto second = acquire(keep, Launch{{"tarnwell", "--automation"}, "/"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another instance is running");
  first->primary.reset();

  auto driven = acquire(keep, Launch{{"tarnwell", "--automation"}, "/"});
  ASSERT_TRUE(driven) << driven.error();
  ASSERT_FALSE(driven->handed_over());
  const Launch link{{"tarnwell", "tarnwellhq://slack?key=k"}, "/"};
  auto later = acquire(options(received), link);
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->handed_over());
  ASSERT_TRUE(unused.wait_for(1));
  std::lock_guard lock(unused.mu);
  EXPECT_EQ(unused.launches, std::vector<Launch>{link});
  std::lock_guard first_lock(received.mu);
  EXPECT_TRUE(received.launches.empty());
}

TEST_F(SingleInstanceTest, UnsafeFoldersAreRefused) {
  fs::create_directories(root_ / "open");
  ::chmod((root_ / "open").c_str(), 0755);
  fs::create_directories(root_ / "real");
  ::chmod((root_ / "real").c_str(), 0700);
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(prepare_private_dir(root_ / "open", ::getuid()).error(), (root_ / "open").string() + " is open to other users");
  EXPECT_EQ(prepare_private_dir(root_ / "link", ::getuid()).error(), (root_ / "link").string() + " is not a folder");
  EXPECT_EQ(prepare_private_dir(root_ / "file", ::getuid()).error(), (root_ / "file").string() + " is not a folder");
  EXPECT_EQ(prepare_private_dir(root_ / "real", ::getuid() + 1).error(), (root_ / "real").string() + " belongs to another user");
  EXPECT_TRUE(prepare_private_dir(root_ / "real", ::getuid()));
  Received received;
  Options o = options(received);
  o.dir = root_ / "open";
  auto refused = acquire(o, Launch{{"tarnwell"}, "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the single-instance folder cannot be used: " + (root_ / "open").string() + " is open to other users");
}

TEST(SingleInstanceWire, DecodeRefusesMalformedMessages) {
  const Launch l{{"a", std::string("b\0c", 3)}, "/w"};
  auto round = decode(encode(l));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, l);
  const std::string good = encode(l);
  for (const std::string& bad : {std::string(), std::string("TWSI2") + good.substr(5), good.substr(0, good.size() - 1), good + "x",
                                 encode(Launch{{}, "/"})}) {
    EXPECT_FALSE(decode(bad));
  }
}

}  // namespace
}  // namespace tarnwell_lib::platform::single_instance
