// The transport against what CDNs and object stores do: partial answers
// that must be the range asked for, objects replaced between two requests,
// 403 for keys that are not there.
#include "update/transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/fs.h"

namespace tesmor::update {
namespace {

// Answers every request with handler(request) and records the requests.
class FakeStore : public http::HttpClient {
 public:
  std::function<http::Response(const http::Request&)> handler;
  std::vector<http::Request> seen;

  // Records the request and asks handler for the answer. It then hands the answer over in two
  // steps: the headers first, with the body already taken out, then the body through sink in one
  // piece, or back in the returned response when no sink was given.
  http::Response perform(const http::Request& req, const http::BodySink& sink,
                         const http::HeadersSeen& on_headers) override {
    seen.push_back(req);
    http::Response r = handler(req);
    std::string body = std::move(r.body);
    r.body.clear();
    if (on_headers) on_headers(r);
    if (sink) sink(body.data(), body.size());
    else r.body = body;
    return r;
  }

  // Returns the value of the first header called name in the i-th recorded request, or "" when
  // there is none. seen.at throws when fewer than i+1 requests were made.
  std::string header(size_t i, const std::string& name) const {
    for (auto& [k, v] : seen.at(i).headers)
      if (k == name) return v;
    return "";
  }
};

http::Response answer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("transport_test_");
    dest_ = dir_ + "/f";
    // Twenty dots, so a test can tell from the file exactly which bytes a range answer wrote.
    write_file(dest_, std::string(20, '.'));
  }
  void TearDown() override { remove_tree_noexcept(dir_); }
  Transport transport() {
    // The Transport reads its time from t_, and its second callback only adds to t_, so nothing in
    // these tests waits for real.
    return Transport(store_, {[this] { return t_; }, [this](double s) { t_ += s; }});
  }
  std::string dir_, dest_;
  double t_ = 0;
  FakeStore store_;
};

TEST_F(TransportTest, APartialAnswerMustBeTheRangeAskedFor) {
  // Each case is one 206 answer to a request for bytes 5 to 9. A good answer lands at offset 5 and
  // leaves the rest of the file alone: "bytes 5-7/8" from an 8-byte object writes ABC at 5 to 7
  // and keeps the length at 20. Rejected answers change nothing: a different start, no
  // Content-Range, an end past 9, or a unit other than bytes.
  struct Case {
    const char* name;
    long status;
    std::string content_range;  // "" : none
    std::string body;
    bool accepted;
    std::string file;  // after the answer
  } cases[] = {
      {"exact range", 206, "bytes 5-9/20", "ABCDE", true, ".....ABCDE.........."},
      {"shorter object", 206, "bytes 5-7/8", "ABC", true, ".....ABC............"},
      {"other range", 206, "bytes 0-4/20", "ABCDE", false, std::string(20, '.')},
      {"no Content-Range", 206, "", "ABCDE", false, std::string(20, '.')},
      {"past the end", 206, "bytes 5-12/20", "ABCDEFGH", false, std::string(20, '.')},
      {"garbage", 206, "items 5-9/20", "ABCDE", false, std::string(20, '.')},
  };
  for (const Case& c : cases) {
    // Reset between cases so an earlier write cannot hide a rejected one.
    write_file(dest_, std::string(20, '.'));
    store_.seen.clear();
    store_.handler = [&](const http::Request&) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!c.content_range.empty()) h.emplace_back("Content-Range", c.content_range);
      return answer(c.status, c.body, h);
    };
    Transport t = transport();
    if (c.accepted) {
      EXPECT_TRUE(t.download_range("http://cdn/v/f", dest_, 5, 9)) << c.name;
      EXPECT_EQ(store_.seen.size(), 1u) << c.name;
    } else {
      EXPECT_THROW(t.download_range("http://cdn/v/f", dest_, 5, 9), Error) << c.name;
      EXPECT_EQ(store_.seen.size(), 3u) << c.name;  // asked again, then given up
    }
    EXPECT_EQ(read_file(dest_), c.file) << c.name;
  }
}

TEST_F(TransportTest, RangesAreAskedIfTheObjectIsStillTheOneFirstSeen) {
  std::string object = "0123456789abcdefghij";
  std::string etag = "\"v1\"";
  // Answers a range request with the five bytes unless it carries an If-Range that differs from
  // the current etag. In that case, like a store whose object changed, it sends the whole object
  // with 200.
  store_.handler = [&](const http::Request& req) {
    for (auto& [k, v] : req.headers)
      if (k == "Range") {
        // A request with no If-Range at all counts as asking for the same object, which the first
        // request relies on.
        bool same = true;
        for (auto& [k2, v2] : req.headers)
          if (k2 == "If-Range") same = v2 == etag;
        if (!same) return answer(200, object, {{"ETag", etag}});
        return answer(206, object.substr(5, 5), {{"ETag", etag}, {"Content-Range", "bytes 5-9/20"}});
      }
    return answer(200, object, {{"ETag", etag}});
  };
  Transport t = transport();
  EXPECT_TRUE(t.download_range("http://cdn/v/f", dest_, 5, 9));
  EXPECT_EQ(store_.header(0, "If-Range"), "");  // nothing seen yet
  // The second call sends the ETag remembered from the first answer.
  EXPECT_TRUE(t.download_range("http://cdn/v/f", dest_, 5, 9));
  EXPECT_EQ(store_.header(1, "If-Range"), "\"v1\"");
  // Replaced in the store: the whole new object comes instead of a range of it.
  object = "ABCDEFGHIJKLMNOPQRST";
  etag = "\"v2\"";
  // If-Range still says v1 while the store now holds v2, so the 200 brings all twenty new bytes.
  // download_range reports false, and the file holds the new object.
  EXPECT_FALSE(t.download_range("http://cdn/v/f", dest_, 5, 9));
  EXPECT_EQ(read_file(dest_), object);
  // A weak ETag says nothing about the bytes.
  store_.seen.clear();
  store_.handler = [](const http::Request&) {
    return answer(206, "xxxxx", {{"ETag", "W/\"w\""}, {"Content-Range", "bytes 5-9/20"}});
  };
  // A new Transport, so nothing remembered by t can show up in its requests.
  Transport t2 = transport();
  t2.download_range("http://cdn/v/g", dest_, 5, 9);
  t2.download_range("http://cdn/v/g", dest_, 5, 9);
  EXPECT_EQ(store_.header(1, "If-Range"), "");
}

TEST_F(TransportTest, AKeyThatIsNotThereIsAskedForOnce) {
  // 403 and 404 end at once. 500 and 503 are asked three times by both downloads, while
  // url_head_ok with these arguments is expected to send two requests.
  struct Case {
    long status;
    size_t requests;
  } cases[] = {{403, 1}, {404, 1}, {500, 3}, {503, 3}};
  for (const Case& c : cases) {
    store_.seen.clear();
    store_.handler = [&](const http::Request&) { return answer(c.status, "<Error/>"); };
    Transport t = transport();
    EXPECT_THROW(t.download("http://cdn/v/f", dir_ + "/g"), http::HttpError) << c.status;
    EXPECT_EQ(store_.seen.size(), c.requests) << c.status;
    store_.seen.clear();
    EXPECT_THROW(t.download_range("http://cdn/v/f", dest_, 0, 4), http::HttpError) << c.status;
    EXPECT_EQ(store_.seen.size(), c.requests) << c.status;
    store_.seen.clear();
    auto [ok, reason] = t.url_head_ok("http://cdn/v/f", 5, 2);
    EXPECT_FALSE(ok);
    // The reason carries only the status, such as "HTTP 403".
    EXPECT_EQ(reason, "HTTP " + std::to_string(c.status));
    EXPECT_EQ(store_.seen.size(), c.requests == 1 ? 1u : 2u) << c.status;
  }
}

}  // namespace
}  // namespace tesmor::update
