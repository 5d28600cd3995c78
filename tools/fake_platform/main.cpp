// The fake platform and update server as a program of its own, for browser suites that run the
// test host as a separate process: one server on 127.0.0.1 answers the platform's /v1/ routes, the
// update check with a release signed by a key made at start, and the control routes below.
//
//   brennix_fake_platform [--version <release version, default 1.0.62>] [--key-out <path>]
//
// --key-out writes the public half of the update-signing key (PEM) for the test host's
// --update-key. Once it serves it prints, one per line:
//
//   address=http://127.0.0.1:<port>
//   update_url=<address>/v1/updates/check
//
// and serves until SIGTERM or SIGINT (exit status 0). Control routes, JSON in and out; a body that
// does not fit is answered 400 with {"error": text}:
//
//   POST /control/platform-data {"path": "/v1/...", "data": <json>}  the `data` of a route's answer
//   POST /control/update  any of:
//        {"data": <json>}       the update check's `data` instead of the release record
//        {"data": null}         the release record again
//        {"version": "x.y.z", "forceUpdate": true|false, "changelog": "..."}
//                               edits those fields of the release record and answers with it again
//        {"payload": "<text>"}  the release file's bytes (its digest and signature follow)
//      (several in one body apply in this order: the edits, the payload, then data)
//      -> {}
//   POST /control/fault  a fault for one route, hitting it `times` times (-1: every time) after
//        letting `after` requests through:
//        {"path": "/v1/heartbeat", "kind": "reply"|"delay"|"oversized"|"redirect",
//         "status": 502, "body": "...", "contentType": "...", "headers": {"Name": "value"},
//         "delayMs": 1000, "size": 1048576, "location": "http://...", "after": 0, "times": 1}
//        Only "path" is required; "kind" defaults to "reply", the answer to 200 with an empty
//        body. "reply" answers status, headers and body; "delay" waits delayMs, then answers as
//        usual; "oversized" answers a JSON body of `size` bytes; "redirect" answers status (302
//        unless set) with Location `location`.  -> {}
//   POST /control/clear-faults  drops every fault; a request a "delay" holds is answered at once
//        -> {}
//   GET  /control/requests[?path=/v1/...]
//        -> [{"method", "path", "query", "body", "headers": {name: value}}...], oldest first;
//        the control routes' own requests are left out.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/testfake/update_fake.h"

namespace {

namespace testfake = brennix::testfake;
using nlohmann::json;

constexpr std::string_view kControlPrefix = "/control/";

testfake::PlatformAnswer Answer(int status, const json& body) {
  testfake::PlatformAnswer a;
  a.status = status;
  a.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}
testfake::PlatformAnswer Ok() { return Answer(200, json::object()); }
testfake::PlatformAnswer BadRequest(const std::string& error) {
  return Answer(400, {{"error", error}});
}

// Reads body as a JSON object into out; the error text when it is not one.
std::string ParseObject(const testfake::PlatformRequest& req, json& out) {
  out = json::parse(req.body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) return "the body is not a JSON object";
  return "";
}

// Type checks of optional members: the error text when key is there with another type.
std::string CheckText(const json& body, const char* key) {
  return body.contains(key) && !body[key].is_string() ? std::string(key) + " must be a text" : "";
}
std::string CheckInteger(const json& body, const char* key) {
  return body.contains(key) && !body[key].is_number_integer()
             ? std::string(key) + " must be an integer"
             : "";
}
std::string CheckBool(const json& body, const char* key) {
  return body.contains(key) && !body[key].is_boolean() ? std::string(key) + " must be true or false"
                                                       : "";
}

// The fault a /control/fault body describes; the error text when it does not fit.
std::string FaultFromJSON(const json& body, testfake::PlatformFault& f) {
  for (const char* key : {"path", "kind", "body", "contentType", "location"}) {
    if (auto err = CheckText(body, key); !err.empty()) return err;
  }
  for (const char* key : {"status", "delayMs", "size", "after", "times"}) {
    if (auto err = CheckInteger(body, key); !err.empty()) return err;
  }
  if (!body.contains("path") || body["path"].get<std::string>().empty()) return "path is required";
  f.path = body["path"];
  const std::string kind = body.value("kind", "reply");
  if (kind == "reply") {
    f.kind = testfake::PlatformFaultKind::kReply;
  } else if (kind == "delay") {
    f.kind = testfake::PlatformFaultKind::kDelay;
  } else if (kind == "oversized") {
    f.kind = testfake::PlatformFaultKind::kOversized;
  } else if (kind == "redirect") {
    f.kind = testfake::PlatformFaultKind::kRedirect;
  } else {
    return "kind must be reply, delay, oversized or redirect";
  }
  f.answer.status = body.value("status", 200);
  f.answer.body = body.value("body", "");
  f.answer.content_type = body.value("contentType", "application/json");
  if (body.contains("headers")) {
    if (!body["headers"].is_object()) return "headers must be an object of texts";
    for (const auto& [name, value] : body["headers"].items()) {
      if (!value.is_string()) return "headers must be an object of texts";
      f.answer.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (body.value("delayMs", 0) < 0 || body.value("size", 0) < 0 || body.value("after", 0) < 0) {
    return "delayMs, size and after must not be negative";
  }
  f.delay = std::chrono::milliseconds(body.value("delayMs", 0));
  f.size = body.value("size", size_t{0});
  f.location = body.value("location", "");
  f.after = body.value("after", 0);
  f.times = body.value("times", 1);
  return "";
}

// The value of one parameter of a raw query; empty when absent or badly escaped.
std::string QueryParam(const std::string& query, std::string_view name) {
  for (const std::string& pair : brennix::base::Split(query, "&")) {
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    auto value = brennix::base::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    return value ? *value : "";
  }
  return "";
}

void AddControlRoutes(testfake::UpdateServer& update) {
  testfake::FakePlatformServer& server = update.server;

  server.Route("POST", "/control/platform-data", [&server](const testfake::PlatformRequest& req) {
    json body;
    if (auto err = ParseObject(req, body); !err.empty()) return BadRequest(err);
    if (!body.contains("path") || !body["path"].is_string()) return BadRequest("path is required");
    server.SetData(body["path"].get<std::string>(), body.value("data", json()));
    return Ok();
  });

  server.Route("POST", "/control/update", [&update](const testfake::PlatformRequest& req) {
    json body;
    if (auto err = ParseObject(req, body); !err.empty()) return BadRequest(err);
    for (const auto& err : {CheckText(body, "version"), CheckText(body, "changelog"),
                            CheckText(body, "payload"), CheckBool(body, "forceUpdate")}) {
      if (!err.empty()) return BadRequest(err);
    }
    if (body.contains("version") && body["version"].get<std::string>().empty()) {
      return BadRequest("version must not be empty");
    }
    testfake::UpdateServer::ReleaseEdit edit;
    if (body.contains("version")) edit.version = body["version"].get<std::string>();
    if (body.contains("forceUpdate")) edit.force_update = body["forceUpdate"].get<bool>();
    if (body.contains("changelog")) edit.changelog = body["changelog"].get<std::string>();
    if (edit.version || edit.force_update || edit.changelog) update.EditRelease(edit);
    if (body.contains("payload")) update.SetPayload(body["payload"].get<std::string>());
    if (body.contains("data")) {
      if (body["data"].is_null()) {
        update.ResetData();
      } else {
        update.SetData(body["data"]);
      }
    }
    return Ok();
  });

  server.Route("POST", "/control/fault", [&server](const testfake::PlatformRequest& req) {
    json body;
    if (auto err = ParseObject(req, body); !err.empty()) return BadRequest(err);
    testfake::PlatformFault fault;
    if (auto err = FaultFromJSON(body, fault); !err.empty()) return BadRequest(err);
    server.InjectFault(std::move(fault));
    return Ok();
  });

  server.Route("POST", "/control/clear-faults", [&server](const testfake::PlatformRequest&) {
    server.ClearFaults();
    return Ok();
  });

  server.Route("GET", "/control/requests", [&server](const testfake::PlatformRequest& req) {
    const std::string only = QueryParam(req.query, "path");
    json list = json::array();
    for (const auto& r : only.empty() ? server.Requests() : server.Requests(only)) {
      if (std::string_view(r.path).starts_with(kControlPrefix)) continue;
      json headers = json::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"body", r.body},
                      {"headers", headers}});
    }
    return Answer(200, list);
  });
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "brennix_fake_platform: %s\nusage: brennix_fake_platform [--version <version>] "
               "[--key-out <path>]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string version = "1.0.62";
  std::string key_out;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg != "--version" && arg != "--key-out") return Usage(("unknown option " + arg).c_str());
    if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
    (arg == "--version" ? version : key_out) = argv[i + 1];
  }
  if (version.empty()) return Usage("--version needs a value");

  if (!key_out.empty()) {
    std::ofstream out(key_out, std::ios::binary | std::ios::trunc);
    out << testfake::UpdateSigningKeyPEM();
    out.close();
    if (!out) {
      std::fprintf(stderr, "brennix_fake_platform: cannot write %s\n", key_out.c_str());
      return 1;
    }
  }

  // Waited for below; blocked before the server's threads start, so that they inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testfake::UpdateServer update(version);
  AddControlRoutes(update);

  std::printf("address=%s\nupdate_url=%s\n", update.server.Endpoint().c_str(),
              update.CheckURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
