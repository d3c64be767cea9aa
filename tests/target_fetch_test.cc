// The ranged download of missing blocks: the draw over URL entries, the
// failed-entry bookkeeping and callbacks (with a recording requester), and
// the exchange with real servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/httpbasic/client.h"
#include "internal/httpclient/httpclient.h"
#include "internal/rcksum/rcksum.h"
#include "syncer.h"
#include "tests/support/control_writer.h"
#include "tests/support/env.h"
#include "tests/support/nginx_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace deltamend {
namespace {

using testing::RandomBytes;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptServer;
using testing::TempDir;

const char kMismatch[] = "downloaded target data does not match zsync file";

// A body over bytes it owns.
class StringBody : public ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) return {0, ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t off_ = 0;
};

// "bytes=A-B" into A and B.
std::pair<int64_t, int64_t> ParseRange(const std::string& v) {
  long long a = -1, b = -1;
  std::sscanf(v.c_str(), "bytes=%lld-%lld", &a, &b);
  return {a, b};
}

// A requester that answers from the target's bytes as each URL's behaviour
// says, and records every request.
class FakeRequester : public HTTPRequester {
 public:
  enum Behaviour {
    kServe,       // 206 with the range's bytes
    kFail,        // Do fails
    kWhole,       // 200 with the whole target
    kEmpty,       // 206 with no body
    kFirstBlock,  // 206 with only the first block of the range
    kWrongBytes,  // 206, the second block of each range corrupted
  };
  FakeRequester(std::string target, int64_t blocksize)
      : target_(std::move(target)), blocksize_(blocksize) {}

  void Set(const std::string& url, Behaviour b) { behaviour_[url] = b; }

  Result<std::unique_ptr<Response>> Do(Request& req) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(req.url + " " + req.header.Get("Range"));
    }
    Behaviour b = behaviour_.count(req.url) ? behaviour_[req.url] : kFail;
    if (b == kFail) return {nullptr, Error::Format("Get \"%s\": refused", req.url.c_str())};
    auto resp = std::make_unique<Response>();
    auto [start, end] = ParseRange(req.header.Get("Range"));
    std::string part = target_.substr(start, end - start + 1);
    resp->statusCode = 206;
    resp->status = "206 Partial Content";
    switch (b) {
      case kWhole:
        resp->statusCode = 200;
        resp->status = "200 OK";
        part = target_;
        break;
      case kEmpty:
        part.clear();
        break;
      case kFirstBlock:
        part = part.substr(0, std::min<size_t>(part.size(), blocksize_));
        break;
      case kWrongBytes:
        if (part.size() > static_cast<size_t>(blocksize_)) part[blocksize_] ^= 1;
        break;
      default:
        break;
    }
    resp->body = std::make_unique<StringBody>(part);
    return {std::move(resp), Error()};
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string target_;
  int64_t blocksize_;
  std::map<std::string, Behaviour> behaviour_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

struct Event {
  std::string url;
  int event;
  std::string err;
  friend bool operator==(const Event&, const Event&) = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.url << ", " << e.event << ", " << e.err << "}";
}

// A Syncer for `target` in a private folder, with some blocks already known.
class FetchTest : public ::testing::Test {
 protected:
  std::unique_ptr<Syncer> Make(const std::string& target, int64_t blocksize,
                               std::vector<std::string> urls,
                               const std::vector<int>& knownBlocks = {}) {
    testing::ControlOptions o;
    o.blocksize = blocksize;
    o.filename = "app";
    o.urls = std::move(urls);
    std::string control = testing::MakeControlFile(target, o);
    MemoryReader r(control);
    auto made = Syncer::NewFromControlFile(r, TargetOptions{dir_.path(), "", "", ""});
    EXPECT_FALSE(made.err) << made.err.message();
    for (int b : knownBlocks) {
      std::string block = target.substr(b * blocksize, blocksize);
      MemoryReader br(block);
      auto sub = made.value->SubmitTargetData(b * blocksize, br);
      EXPECT_FALSE(sub.err) << sub.err.message();
    }
    return std::move(made.value);
  }

  FetchProgressFunc Recorder() {
    return [this](const std::string& url, int event, const Error& err) {
      EXPECT_EQ(std::this_thread::get_id(), caller_) << "callback on the caller's thread";
      events_.push_back({url, event, err.message()});
    };
  }

  // The target as the working file holds it, after Finalize.
  std::string Finish(Syncer& s) {
    auto f = s.Finalize();
    EXPECT_FALSE(f.err) << f.err.message();
    return testing::ReadFileOrDie(f.value);
  }

  TempDir dir_;
  std::vector<Event> events_;
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST_F(FetchTest, NothingToDoOrNowhereToAsk) {
  const std::string target = RandomBytes(10000, 7);
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    std::vector<int> known;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"no URLs, blocks missing", {}, {0}, "no download URLs known"},
      {"no URLs, nothing missing", {}, {0, 1, 2}, ""},
      {"URLs, nothing missing", {"http://h/a", "http://h/b"}, {0, 1, 2}, ""},
  };
  for (const Case& c : cases) {
    auto s = Make(target, 4096, c.urls, c.known);
    FakeRequester fake(target, 4096);
    events_.clear();
    auto r = s->FetchRemainingBlocks(fake, "", Recorder());
    EXPECT_EQ(r.value, 0) << c.name;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_TRUE(fake.Calls().empty()) << c.name;
    EXPECT_TRUE(events_.empty()) << c.name;
  }
}

// A requester that serves every range from the target after a short pause,
// and records how many of its requests were in flight at once.
class CountingRequester : public HTTPRequester {
 public:
  explicit CountingRequester(const std::string& target) : target_(target) {}
  Result<std::unique_ptr<Response>> Do(Request& req) override {
    {
      std::lock_guard lock(mu_);
      most_ = std::max(most_, ++now_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [start, end] = ParseRange(req.header.Get("Range"));
    auto resp = std::make_unique<Response>();
    resp->statusCode = 206;
    resp->status = "206 Partial Content";
    resp->body = std::make_unique<StringBody>(target_.substr(start, end - start + 1));
    std::lock_guard lock(mu_);
    --now_;
    return {std::move(resp), Error()};
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  const std::string& target_;
  std::mutex mu_;
  int now_ = 0;
  int most_ = 0;
};

// Blocks held whole while they are verified: the requests of an attempt
// hold at most 64 MiB of them, and a block larger than that is refused
// before anything is asked.
TEST_F(FetchTest, HugeBlocksStayWithinTheDownloadBudget) {
  struct Case {
    int64_t blockSize;
    int wantMost;  // requests in flight at once, at most
  };
  for (const Case& c : std::vector<Case>{{4096, 3}, {int64_t{32} << 20, 2}}) {
    // Five blocks, the last one short; blocks 1 and 3 known: three ranges.
    std::string target(static_cast<size_t>(4 * c.blockSize + 10), '\0');
    for (size_t i = 0; i < target.size(); i += 4096) target[i] = static_cast<char>(i / 4096 * 7);
    auto s = Make(target, c.blockSize, {"http://h/t"}, {1, 3});
    CountingRequester counting(target);
    auto r = s->FetchRemainingBlocks(counting, "", nullptr);
    EXPECT_FALSE(r.err) << c.blockSize << ": " << r.err.message();
    EXPECT_EQ(s->Status(), StatusComplete) << c.blockSize;
    EXPECT_LE(counting.most(), c.wantMost) << c.blockSize;
  }

  const std::string small(10, 'x');
  auto s = Make(small, int64_t{128} << 20, {"http://h/t"});
  FakeRequester fake(small, int64_t{128} << 20);
  fake.Set("http://h/t", FakeRequester::kServe);
  auto r = s->FetchRemainingBlocks(fake, "", Recorder());
  EXPECT_EQ(r.err.message(),
            "block size 134217728 needs more than the download's memory budget of 64 MiB");
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(FetchTest, EveryEntryFailsOnceInRandomOrder) {
  const std::string target = RandomBytes(10000, 7);
  // The same URL twice is two entries; the wrong-bytes URL takes a block
  // before failing, and those bytes count.
  const std::vector<std::string> urls = {"http://h/refused", "http://h/refused", "http://h/whole",
                                         "http://h/wrong"};
  std::set<std::vector<std::string>> orders;
  for (int run = 0; run < 40; ++run) {
    auto s = Make(target, 4096, urls);
    FakeRequester fake(target, 4096);
    fake.Set("http://h/whole", FakeRequester::kWhole);
    fake.Set("http://h/wrong", FakeRequester::kWrongBytes);
    events_.clear();
    auto r = s->FetchRemainingBlocks(fake, "", Recorder());
    ASSERT_EQ(events_.size(), 8u);
    std::vector<std::string> order;
    for (size_t i = 0; i < events_.size(); i += 2) {
      EXPECT_EQ(events_[i], (Event{events_[i].url, FetchStarted, ""}));
      EXPECT_EQ(events_[i + 1].url, events_[i].url);
      EXPECT_EQ(events_[i + 1].event, FetchFinished);
      order.push_back(events_[i].url);
    }
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"http://h/refused", "http://h/refused",
                                                "http://h/whole", "http://h/wrong"}));
    orders.insert(order);
    std::map<std::string, std::string> wantErr = {
        {"http://h/refused", "Get \"http://h/refused\": refused"},
        {"http://h/whole", "expected partial content from http://h/whole, got 200 OK"},
        {"http://h/wrong", kMismatch},
    };
    for (size_t i = 1; i < events_.size(); i += 2) {
      EXPECT_EQ(events_[i].err, wantErr[events_[i].url]);
    }
    EXPECT_EQ(r.err.message(),
              "could not complete download; most recent error was: " + events_.back().err);
    // The wrong-bytes answer delivered block 0 and the bad block 1.
    EXPECT_EQ(r.value, 8192);
    EXPECT_EQ(s->Status(), StatusPartial);
  }
  EXPECT_GT(orders.size(), 1u) << "the order is drawn at random";
}

TEST_F(FetchTest, FailedEntryIsNotDrawnAgainAndSuccessCompletes) {
  const std::string target = RandomBytes(10000, 7);
  for (int run = 0; run < 20; ++run) {
    auto s = Make(target, 4096, {"http://h/refused", "http://h/ok"});
    FakeRequester fake(target, 4096);
    fake.Set("http://h/ok", FakeRequester::kServe);
    events_.clear();
    auto r = s->FetchRemainingBlocks(fake, "", Recorder());
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, 10000);
    EXPECT_EQ(events_.back(), (Event{"http://h/ok", FetchFinished, ""}));
    EXPECT_LE(events_.size(), 4u);
    EXPECT_EQ(Finish(*s), target);
  }
}

TEST_F(FetchTest, AttemptsWithoutProgressEnd) {
  const std::string target = RandomBytes(5 * 4096 - 100, 7);
  struct Case {
    std::string name;
    FakeRequester::Behaviour behaviour;
    int64_t wantCount;
    std::string wantErr;
    int wantAttempts;
  };
  const std::vector<Case> cases = {
      {"empty 206 bodies", FakeRequester::kEmpty, 0,
       "could not complete download; most recent error was: "
       "no missing block was received from http://h/t",
       1},
      // Blocks 1 and 3 are known: runs 0, 2, 4; each answer brings the first
      // block of its run only, so runs shrink until all is there.
      {"one block per answer", FakeRequester::kFirstBlock, 3 * 4096 - 100, "", 1},
  };
  for (const Case& c : cases) {
    auto s = Make(target, 4096, {"http://h/t"}, {1, 3});
    FakeRequester fake(target, 4096);
    fake.Set("http://h/t", c.behaviour);
    events_.clear();
    auto r = s->FetchRemainingBlocks(fake, "", Recorder());
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.wantCount) << c.name;
    EXPECT_EQ(events_.size(), 2u * c.wantAttempts) << c.name;
  }
}

TEST_F(FetchTest, PartialAnswersAreRedrawnUntilComplete) {
  const std::string target = RandomBytes(6 * 1024, 7);
  auto s = Make(target, 1024, {"http://h/t"});
  FakeRequester fake(target, 1024);
  fake.Set("http://h/t", FakeRequester::kFirstBlock);
  events_.clear();
  auto r = s->FetchRemainingBlocks(fake, "", Recorder());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, 6 * 1024);
  EXPECT_EQ(events_.size(), 12u) << "one block per attempt, six attempts";
  EXPECT_EQ(Finish(*s), target);
}

TEST_F(FetchTest, OneRangePerRunOfMissingBlocks) {
  // 16-byte blocks; known: 0, 1, 5; target ends inside block 7.
  const std::string target = RandomBytes(7 * 16 + 5, 7);
  auto s = Make(target, 16, {"http://h/t"}, {0, 1, 5});
  FakeRequester fake(target, 16);
  fake.Set("http://h/t", FakeRequester::kServe);
  auto r = s->FetchRemainingBlocks(fake, "", nullptr);
  EXPECT_FALSE(r.err) << r.err.message();
  auto calls = fake.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"http://h/t bytes=32-79", "http://h/t bytes=96-116"}));
  EXPECT_EQ(r.value, 48 + 21);
}

TEST_F(FetchTest, URLsAndTheReferer) {
  const std::string target = RandomBytes(3000, 7);
  struct Case {
    std::string name;
    std::string url;
    std::string referer;
    std::string wantRequest;  // URL of the request, or empty
    std::string wantErr;      // of the attempt
  };
  const std::vector<Case> cases = {
      {"absolute", "http://h/dir/t", "", "http://h/dir/t", ""},
      {"absolute ignores referer", "http://h/dir/t", "http://other/x.zsync", "http://h/dir/t", ""},
      {"file name", "t", "http://h/dir/t.zsync", "http://h/dir/t", ""},
      {"parent folder", "../t", "http://h/dir/sub/t.zsync", "http://h/dir/t", ""},
      {"network path", "//h/dir/t", "https://x/t.zsync", "https://h/dir/t", ""},
      {"relative without referer", "t", "", "",
       "URL 't' from the .zsync file is relative, but no referer URL is known"},
      {"network path without referer", "//h/dir/t", "", "",
       "URL '//h/dir/t' from the .zsync file is relative, but no referer URL is known"},
      {"does not parse", "http://a b/t", "", "",
       "invalid URL http://a b/t: parse \"http://a b/t\": invalid URI syntax at offset 8"},
      {"referer does not parse", "t", "http://a b/", "",
       "parse \"http://a b/\": invalid URI syntax at offset 8"},
  };
  for (const Case& c : cases) {
    auto s = Make(target, 1024, {c.url});
    FakeRequester fake(target, 1024);
    fake.Set(c.wantRequest, FakeRequester::kServe);
    events_.clear();
    auto r = s->FetchRemainingBlocks(fake, c.referer, Recorder());
    ASSERT_EQ(events_.size(), 2u) << c.name;
    EXPECT_EQ(events_[0].url, c.url) << c.name << ": the entry as written";
    EXPECT_EQ(events_[1].err, c.wantErr) << c.name;
    auto calls = fake.Calls();
    if (c.wantRequest.empty()) {
      EXPECT_TRUE(calls.empty()) << c.name;
      EXPECT_EQ(r.err.message(), "could not complete download; most recent error was: " + c.wantErr)
          << c.name;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(calls[0], c.wantRequest + " bytes=0-2999") << c.name;
      EXPECT_FALSE(r.err) << c.name;
    }
  }
}

// --- with real servers ---

class FetchServerTest : public FetchTest {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    target_ = RandomBytes(2000 * 1024 + 300, 11);
    testing::WriteFileOrDie(root_->Join("t.bin"), target_);
    srv_ = new testing::NginxServer({.docRoot = root_->path()});
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete root_;
  }
  void SetUp() override { ASSERT_TRUE(srv_->ok()) << srv_->startError(); }

  static TempDir* root_;
  static testing::NginxServer* srv_;
  static std::string target_;
  testing::ScopedEnv noProxy_ = testing::NoProxyEnv();
  testing::ScopedEnv trustCA_{{"SSL_CERT_FILE", srv_->caFile()}};
  testing::AccessLogCursor log_{*srv_};
};

TempDir* FetchServerTest::root_;
testing::NginxServer* FetchServerTest::srv_;
std::string FetchServerTest::target_;

std::vector<int> EveryOtherBlock(int blocks) {
  std::vector<int> known;
  for (int b = 0; b < blocks; b += 2) known.push_back(b);
  return known;
}

TEST_F(FetchServerTest, ThousandRunsOverAtMostThreeConnections) {
  for (const std::string& url : {srv_->URL("/t.bin"), srv_->HTTPSURL("/t.bin")}) {
    // 2001 blocks, the even ones known: 1000 runs of one block each.
    auto s = Make(target_, 1024, {url}, EveryOtherBlock(2001));
    httpbasic::Client client;
    client.UserAgent = "zsync/0.8.0";
    auto r = s->FetchRemainingBlocks(client, "", nullptr);
    ASSERT_FALSE(r.err) << url << ": " << r.err.message();
    EXPECT_EQ(r.value, 1000 * 1024) << url;
    EXPECT_EQ(Finish(*s), target_) << url;
    auto log = log_.Next(1000);
    ASSERT_EQ(log.size(), 1000u) << url;
    std::set<long> conns;
    std::set<std::string> ranges;
    for (auto& e : log) {
      conns.insert(e.connection);
      ranges.insert(e.headers["range"]);
      EXPECT_EQ(e.status, 206);
      EXPECT_EQ(e.headers["user-agent"], "zsync/0.8.0");
      EXPECT_EQ(e.headers.count("accept-encoding"), 0u);
    }
    EXPECT_LE(conns.size(), 3u) << url;
    EXPECT_EQ(ranges.size(), 1000u) << url;
    EXPECT_EQ(ranges.count("bytes=1024-2047"), 1u) << url;
  }
}

TEST_F(FetchServerTest, WholeTargetThroughRedirects) {
  auto s = Make(target_, 4096, {srv_->URL("/redirect/3/t.bin")}, {5});
  httpclient::Client client;
  auto r = s->FetchRemainingBlocks(client, "", nullptr);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, static_cast<int64_t>(target_.size()) - 4096);
  EXPECT_EQ(Finish(*s), target_);
}

TEST_F(FetchServerTest, FailingURLs) {
  const std::string port = std::to_string(srv_->httpPort());
  struct Case {
    std::string name;
    std::string url;
    std::string wantErr;
    size_t wantRequests;
  };
  const std::vector<Case> cases = {
      {"Range ignored", srv_->URL("/norange/t.bin"),
       "expected partial content from " + srv_->URL("/norange/t.bin") + ", got 200 OK", 1},
      {"missing", srv_->URL("/nothere.bin"),
       "expected partial content from " + srv_->URL("/nothere.bin") + ", got 404 Not Found", 1},
      {"password masked", "http://u:secret@127.0.0.1:" + port + "/norange/t.bin",
       "expected partial content from http://u:***@127.0.0.1:" + port +
           "/norange/t.bin, got 200 OK",
       1},
      {"scheme not served", "ftp://127.0.0.1:" + port + "/t.bin",
       "Get \"ftp://127.0.0.1:" + port + "/t.bin\": unsupported protocol scheme \"ftp\"", 0},
      {"ten redirects", srv_->URL("/redirect/10/t.bin"),
       "Get \"" + srv_->URL("/redirect/1/t.bin") + "\": stopped after 10 redirects", 10},
  };
  for (const Case& c : cases) {
    auto s = Make(target_, 4096, {c.url});
    httpclient::Client client;
    events_.clear();
    auto r = s->FetchRemainingBlocks(client, "", Recorder());
    ASSERT_EQ(events_.size(), 2u) << c.name;
    EXPECT_EQ(events_[1].err, c.wantErr) << c.name;
    EXPECT_EQ(r.err.message(), "could not complete download; most recent error was: " + c.wantErr)
        << c.name;
    EXPECT_EQ(r.value, 0) << c.name;
    // One range only (nothing known), so one request per hop.
    EXPECT_EQ(log_.Next(c.wantRequests).size(), c.wantRequests) << c.name;
  }
}

// A server that never answers or one that drips ends its attempt with a
// time-out, and the download goes on with the next URL.
TEST_F(FetchServerTest, DeadOrStalledURLGivesWayToTheNextOne) {
  ScriptServer dead([&](const ScriptedRequest& req) {
    ScriptedReply a;
    if (req.target == "/silent") {
      a.noAnswer = true;
    } else {
      auto [start, end] = ParseRange(req.header.Get("Range"));
      a.status = 206;
      a.body = target_.substr(start, end - start + 1);
      a.dripMillis = 1000;
    }
    return a;
  });
  httpclient::Options o;
  o.connectTimeoutMillis = 500;
  o.stallTimeoutSeconds = 1;
  httpclient::Client client(o);
  const std::string stall = "stall time-out: less than 100 bytes/s received for 1 s";

  // Alone, each fails with its time-out.
  auto s = Make(target_, 4096, {dead.URL("/silent"), dead.URL("/drip")}, {5});
  events_.clear();
  auto r = s->FetchRemainingBlocks(client, "", Recorder());
  ASSERT_TRUE(r.err);
  ASSERT_EQ(events_.size(), 4u);
  std::map<std::string, std::string> errs = {{events_[1].url, events_[1].err},
                                             {events_[3].url, events_[3].err}};
  EXPECT_EQ(errs[dead.URL("/silent")], "Get \"" + dead.URL("/silent") + "\": " + stall);
  EXPECT_NE(errs[dead.URL("/drip")].find(stall), std::string::npos) << errs[dead.URL("/drip")];
  s.reset();  // one transfer per target at a time

  // With a good URL among them, every run completes from it, whichever
  // entry is drawn first; the runs go on until a dead one came first.
  bool deadFirst = false;
  for (int run = 0; run < 12 && !deadFirst; ++run) {
    auto s2 =
        Make(target_, 4096, {dead.URL("/silent"), dead.URL("/drip"), srv_->URL("/t.bin")}, {5});
    events_.clear();
    auto r2 = s2->FetchRemainingBlocks(client, "", Recorder());
    ASSERT_FALSE(r2.err) << r2.err.message();
    EXPECT_EQ(Finish(*s2), target_);
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.back().url, srv_->URL("/t.bin"));
    EXPECT_EQ(events_.back().err, "");
    deadFirst = events_.front().url != srv_->URL("/t.bin");
  }
  EXPECT_TRUE(deadFirst);
}

TEST_F(FetchTest, ScriptedFaults) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  const std::string target = RandomBytes(8 * 1024 + 10, 7);
  ScriptServer srv([&](const ScriptedRequest& req) {
    ScriptedReply a;
    auto [start, end] = ParseRange(req.header.Get("Range"));
    std::string part = start >= 0 ? target.substr(start, end - start + 1) : "";
    a.status = 206;
    if (req.target == "/broken") {
      // Breaks off inside the third block.
      a.body = part.substr(0, 2 * 1024 + 100);
      a.contentLength = static_cast<long long>(part.size());
      a.close = true;
    } else if (req.target == "/wrong") {
      part[1024 + 3] ^= 0x40;
      a.body = part;
    } else if (req.target == "/empty") {
      a.body = "";
    } else {
      a.body = part;
    }
    return a;
  });
  struct Case {
    std::string name;
    std::string path;
    int64_t wantCount;
    std::string wantErr;
    int wantKnownBlocks;
  };
  const std::vector<Case> cases = {
      {"body breaks off inside a block", "/broken", 2048, "unexpected EOF", 2},
      {"wrong bytes", "/wrong", 2048, kMismatch, 1},
      {"206 with empty body", "/empty", 0,
       "no missing block was received from " + srv.URL("/empty"), 0},
  };
  for (const Case& c : cases) {
    auto s = Make(target, 1024, {srv.URL(c.path)});
    httpclient::Client client;
    events_.clear();
    auto r = s->FetchRemainingBlocks(client, "", Recorder());
    ASSERT_EQ(events_.size(), 2u) << c.name;
    EXPECT_EQ(events_[1].err, c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.wantCount) << c.name;
    EXPECT_EQ(s->Progress().first, c.wantKnownBlocks * 1024) << c.name << ": verified blocks stay";
  }
}

// The first failing range cancels the attempt: requests in flight are
// abandoned, and no further request of the attempt reaches the server.
TEST_F(FetchTest, FirstFailingRangeCancelsTheAttempt) {
  testing::ScopedEnv env = testing::NoProxyEnv();
  const std::string target = RandomBytes(200 * 1024, 7);
  std::atomic<int> served{0};
  ScriptServer srv([&](const ScriptedRequest& req) {
    ScriptedReply a;
    auto [start, end] = ParseRange(req.header.Get("Range"));
    if (start == 3072) {
      // The second run: fails, after the others have begun.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      a.status = 503;
      return a;
    }
    // Others: the header and one block, then nothing more.
    a.status = 206;
    a.body = target.substr(start, 1024);
    a.contentLength = end - start + 1;
    a.stall = true;
    ++served;
    return a;
  });
  // Every third block known: runs of two blocks, so that a stalled answer
  // has delivered one block and holds back the other.
  std::vector<int> known;
  for (int b = 2; b < 200; b += 3) known.push_back(b);
  auto s = Make(target, 1024, {srv.URL("/t")}, known);
  httpclient::Client client;
  auto t0 = std::chrono::steady_clock::now();
  auto r = s->FetchRemainingBlocks(client, "", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(r.err.message(),
            "could not complete download; most recent error was: expected partial content from " +
                srv.URL("/t") + ", got 503 Service Unavailable");
  EXPECT_EQ(srv.Requests().size(), 3u) << "the three in flight, nothing after";
  EXPECT_EQ(r.value, 2 * 1024) << "two blocks arrived before the failure";
}

}  // namespace
}  // namespace deltamend
