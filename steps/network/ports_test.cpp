/*
 * Tests the port probes. Bind checks run against real loopback listeners, port-text parsing runs
 * over a table of listings, and the Compose listing runs through a FakeRunner that records the
 * specs it was asked to run and writes canned output. Failures are checked both for their error
 * text and for which listings ran before the failure.
 */
#include "steps/network/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command/fake_runner.h"
#include "core/fs.h"

namespace vx::steps::network {
namespace {

using command::FakeRunner;
using command::Spec;

// The spec dockerPublishedPorts is expected to build for one project; it is compared with the
// runner's recorded runs.
Spec listing(const std::string& project) {
  return Spec{.name = "docker",
              .args = {"ps", "--filter", "label=com.docker.compose.project=" + project, "--format", "{{.Ports}}"}};
}

// A TCP listener on `address` and a port the kernel picks; port 0 on failure.
struct Listener {
  UniqueFd fd;
  int port = 0;
};

Listener listenOn(const char* address) {
  Listener l{UniqueFd(::socket(AF_INET, SOCK_STREAM, 0)), 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back in
  // network byte order.
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.fd.get(), 1) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // An empty Listener lets callers detect failure by its port of 0.
    return {};
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

TEST(TCPPortAvailable, OutOfRangeIsNeverAvailable) {
  for (int port : {-1, 0, 65536, 100000}) EXPECT_FALSE(tcpPortAvailable(port)) << port;
}

TEST(TCPPortAvailable, HeldPortsAreTakenAndFreedPortsAvailable) {
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    Listener held = listenOn(address);
    ASSERT_NE(held.port, 0) << address;
    EXPECT_FALSE(tcpPortAvailable(held.port)) << address;
    held.fd.reset();
    EXPECT_TRUE(tcpPortAvailable(held.port)) << address;
  }
}

TEST(ParsePublishedPorts, KeepsPublishedHostPorts) {
  struct Case {
    std::string listing;
    std::set<int> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"0.0.0.0:8080->80/tcp, :::8080->80/tcp, 5432/tcp\n", {8080}},
      {"[::]:8443->443/tcp\r\n127.0.0.1:5433->5432/tcp\n\n", {5433, 8443}},
      {"8080->80/tcp", {8080}},
      {"  0.0.0.0: 9000 ->9000/tcp  ", {9000}},
      {"0.0.0.0:8000-8001->8000-8001/tcp", {}},
      {"0.0.0.0:0->80/tcp,0.0.0.0:65536->80/tcp,0.0.0.0:65535->80/tcp", {65535}},
      {"0.0.0.0:http->80/tcp,0.0.0.0:12x->80/tcp,0.0.0.0:->80/tcp,->80/tcp", {}},
      {"80/tcp, 443/tcp", {}},
      {",,,\n\r", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePublishedPorts(c.listing), c.want) << c.listing;
}

TEST(DockerPublishedPorts, CollectsPortsOfAllProjects) {
  auto runner = std::make_shared<FakeRunner>([](const Spec& spec, Writer& out) -> Error {
    // args[2] is the label filter, so each project gets its own output; 8080, published by both
    // projects, appears once in the result.
    if (spec.args[2] == "label=com.docker.compose.project=vexidor") {
      return out.write("0.0.0.0:8080->80/tcp, :::8080->80/tcp, 5432/tcp\n0.0.0.0:8443->443/tcp\n");
    }
    return out.write("127.0.0.1:8080->8000/tcp\n0.0.0.0:5433->5432/tcp\n");
  });

  Result<std::set<int>> got = dockerPublishedPorts(Context::background(), runner.get(), {"vexidor", "other"});

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::set<int>{5433, 8080, 8443}));
  EXPECT_EQ(runner->specs(), (std::vector<Spec>{listing("vexidor"), listing("other")}));
}

TEST(DockerPublishedPorts, Failures) {
  // 5 MiB of separators exceeds the 4194304-byte cap, so the first write into the capped writer
  // already fails.
  const std::string huge(5 << 20, ',');
  struct Case {
    std::string name;
    std::vector<std::string> projects;
    std::string output;
    bool fails = false;
    std::vector<Spec> wantSpecs;
    std::string wantError;
  };
  // In "blank project" only the first name was listed, and "empty project" runs nothing.
  // "untrimmed name" shows that the name is passed on and reported as given, hence the doubled
  // spaces in the message.
  const std::vector<Case> cases = {
      {"blank project", {"vexidor", " \t"}, "", false, {listing("vexidor")},
       "Docker Compose project name is required"},
      {"empty project", {""}, "", false, {}, "Docker Compose project name is required"},
      {"listing fails", {"vexidor", "other"}, "", true, {listing("vexidor")},
       "inspect published ports for Compose project vexidor: exit status 1"},
      {"untrimmed name", {" vexidor "}, "", true, {listing(" vexidor ")},
       "inspect published ports for Compose project  vexidor : exit status 1"},
      {"endless listing", {"vexidor"}, huge, false, {listing("vexidor")},
       "inspect published ports for Compose project vexidor: output exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>([&](const Spec&, Writer& out) -> Error {
      // The write error goes back to dockerPublishedPorts, which then reports the writer's own
      // overflow error instead.
      if (Error err = out.write(c.output)) return err;
      return c.fails ? Error::make("exit status 1") : Error{};
    });

    Result<std::set<int>> got = dockerPublishedPorts(Context::background(), runner.get(), c.projects);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
    EXPECT_EQ(runner->specs(), c.wantSpecs);
  }
}

TEST(DockerPublishedPorts, RequiresARunner) {
  Result<std::set<int>> got = dockerPublishedPorts(Context::background(), nullptr, {"vexidor"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "command runner is required");
}

}  // namespace
}  // namespace vx::steps::network
