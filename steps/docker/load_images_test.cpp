/*
 * Tests of the image-loading step, run against real temporary directories. runLoad wires a fresh
 * FakeRunner into the config, runs the step on a background context, and gathers the recorded
 * specs, the written output and the error message. The cases cover listing and ordering,
 * directories and links, pattern syntax and escaping, a failing load, cleaned paths, default and
 * custom identity, and cancellation before and between archives.
 */
#include "steps/docker/load_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command/fake_runner.h"
#include "tests/testkit/temp_dir.h"

namespace vx::steps::docker {
namespace {

using command::FakeRunner;
using command::Spec;

// The expected spec for one archive with the default binary.
Spec load(const std::string& path) { return Spec{.name = "docker", .args = {"load", "--input", path}}; }

struct Outcome {
  std::vector<Spec> specs;
  std::string output;
  std::string error;
};

// With no handler, as in the path test, each load is recorded and succeeds.
Outcome runLoad(LoadImagesConfig config, FakeRunner::Handler handler = {}) {
  auto fake = std::make_shared<FakeRunner>(std::move(handler));
  config.runner = fake;
  StringWriter out;
  Error err = loadImages(std::move(config)).run(Context::background(), out);
  return {fake->specs(), out.str(), err.message()};
}

// Expected order is B, a, b by byte value. notes.txt fails "*.tar", and c.tar is a real directory
// and is skipped. d.tar is a link to that directory, which is not skipped.
TEST(LoadImages, LoadsMatchingFilesInByteOrder) {
  testkit::TempDir dir;
  dir.write("b.tar", "b");
  dir.write("a.tar", "a");
  dir.write("B.tar", "B");
  dir.write("notes.txt", "n");
  ASSERT_EQ(::mkdir(dir.join("c.tar").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.join("c.tar").c_str(), dir.join("d.tar").c_str()), 0);

  // The handler echoes the path after the step's own line, which shows each "Загрузка" line
  // printed before that archive's load output.
  const Outcome got = runLoad({.directory = dir.path()}, [](const Spec& spec, Writer& out) -> Error {
    return out.write("Loaded image: " + spec.args.back() + "\n");
  });
  // A link to a directory is not a directory entry of its own kind: docker
  // gets to refuse it.
  EXPECT_EQ(got.specs, (std::vector<Spec>{load(dir.join("B.tar")), load(dir.join("a.tar")),
                                          load(dir.join("b.tar")), load(dir.join("d.tar"))}));
  EXPECT_EQ(got.output, "Загрузка B.tar\nLoaded image: " + dir.join("B.tar") + "\nЗагрузка a.tar\nLoaded image: " +
                            dir.join("a.tar") + "\nЗагрузка b.tar\nLoaded image: " + dir.join("b.tar") +
                            "\nЗагрузка d.tar\nLoaded image: " + dir.join("d.tar") + "\n");
  EXPECT_EQ(got.error, "");
}

TEST(LoadImages, Failures) {
  testkit::TempDir dir;
  dir.write("full/a.tar", "a");
  dir.write("full/b.tar", "b");
  // A file name with brackets, to test that escaped brackets match literally.
  dir.write("full/[x].tar", "x");
  ASSERT_EQ(::mkdir(dir.join("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.join("onlydirs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.join("onlydirs/x.tar").c_str(), 0755), 0);
  const std::string full = dir.join("full");

  struct Case {
    std::string name;
    LoadImagesConfig config;
    std::string wantError;
    std::vector<Spec> wantSpecs;
  };
  // BadPattern fails only because "full" holds files for the pattern to be compiled against.
  // EscapedClass matches only "[x].tar". In LoadFails, "?.tar" matches a.tar and b.tar but not the
  // longer "[x].tar". The sorted first one fails, so b.tar is never loaded.
  const std::vector<Case> cases = {
      {"Empty", {.directory = dir.join("empty")},
       "no Docker image archives matching \"*.tar\" in " + dir.join("empty"), {}},
      {"OnlyDirectories", {.directory = dir.join("onlydirs")},
       "no Docker image archives matching \"*.tar\" in " + dir.join("onlydirs"), {}},
      {"Missing", {.directory = dir.join("missing")},
       "read Docker image directory " + dir.join("missing") + ": open " + dir.join("missing") +
           ": no such file or directory",
       {}},
      {"BadPattern", {.directory = full, .pattern = "[a-"},
       "invalid image archive pattern \"[a-\": syntax error in pattern", {}},
      {"EscapedClass", {.directory = full, .pattern = "\\[x\\].tar"}, "", {load(full + "/[x].tar")}},
      {"LoadFails", {.directory = full, .pattern = "?.tar"},
       "load Docker image archive " + full + "/a.tar: execute docker: exit status 1", {load(full + "/a.tar")}},
  };
  for (const Case& c : cases) {
    // Only archives whose path ends in "/a.tar" fail. Every other load succeeds.
    const Outcome got = runLoad(c.config, [](const Spec& spec, Writer&) -> Error {
      return spec.args.back().ends_with("/a.tar") ? Error::make("execute docker: exit status 1") : Error{};
    });
    EXPECT_EQ(got.error, c.wantError) << c.name;
    EXPECT_EQ(got.specs, c.wantSpecs) << c.name;
  }
}

TEST(LoadImages, PathsAreCleanAndBinaryConfigurable) {
  testkit::TempDir dir;
  dir.write("img/x.tar", "x");
  // The doubled slash and trailing "./" must be cleaned away, leaving the same path that dir.join
  // builds.
  const Outcome got = runLoad({.binary = "/usr/bin/docker", .directory = dir.path() + "//img/./"});
  EXPECT_EQ(got.specs, (std::vector<Spec>{
                           {.name = "/usr/bin/docker", .args = {"load", "--input", dir.join("img/x.tar")}}}));
  EXPECT_EQ(got.error, "");
}

// An empty config gets the default id and title. The description has no default and stays empty.
TEST(LoadImages, Identity) {
  auto step = loadImages({});
  EXPECT_EQ(step.id, "load-docker-images");
  EXPECT_EQ(step.title, "Загрузка Docker-образов");
  EXPECT_EQ(step.description, "");
  auto custom = loadImages({.id = "load", .title = "Образы", .description = "Загружаем образы."});
  EXPECT_EQ(custom.id, "load");
  EXPECT_EQ(custom.title, "Образы");
  EXPECT_EQ(custom.description, "Загружаем образы.");
}

// Cancelled before run: the cancellation error comes back, with no load recorded and not even a
// name line written.
TEST(LoadImages, CancelledContextLoadsNothing) {
  testkit::TempDir dir;
  dir.write("a.tar", "a");
  auto fake = std::make_shared<FakeRunner>();
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  StringWriter out;
  Error err = loadImages({.runner = fake, .directory = dir.path()}).run(ctx, out);
  EXPECT_TRUE(err.same(errCanceled()));
  EXPECT_TRUE(fake->specs().empty());
  EXPECT_EQ(out.str(), "");
}

// Cancelled between archives: the next one is not started.
TEST(LoadImages, StopsBetweenArchivesWhenCancelled) {
  testkit::TempDir dir;
  dir.write("a.tar", "a");
  dir.write("b.tar", "b");
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelling inside the first load and still returning success leaves the loop's own context
  // check as the only thing that can stop b.tar.
  auto fake = std::make_shared<FakeRunner>([&cancel = cancel](const Spec&, Writer&) -> Error {
    cancel();
    return {};
  });
  StringWriter out;
  Error err = loadImages({.runner = fake, .directory = dir.path()}).run(ctx, out);
  EXPECT_TRUE(err.same(errCanceled()));
  // Only a.tar was loaded, and the output holds only its name line, since the fake prints nothing.
  EXPECT_EQ(fake->specs(), (std::vector<Spec>{load(dir.join("a.tar"))}));
  EXPECT_EQ(out.str(), "Загрузка a.tar\n");
}

}  // namespace
}  // namespace vx::steps::docker
