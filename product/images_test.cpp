/*
 * Tests the acquire-images step: the --no-pull skip, pulling by digest from release.json, manifest
 * and command failures, and loading offline archives. The acquire helper writes the manifest into
 * a temporary root, uses a ComposeFake as the runner, and returns the step's error, output and
 * recorded commands.
 */
#include "product/images.h"

#include <gtest/gtest.h>

#include "product/compose_fake_test.h"
#include "tests/testkit/temp_dir.h"

namespace vx::product {
namespace {

using testing::ComposeFake;

// Builds one component object with a fixed digest; pullVerifiedImages never reads the digest, only
// ref, image and version.
std::string component(const std::string& image, const std::string& version, const std::string& ref) {
  return R"({"version":")" + version + R"(","image":")" + image + R"(","digest":"sha256:00","ref":")" + ref + R"("})";
}

struct ImageRun {
  Error err;
  std::string output;
  std::vector<std::string> actions;
};

// The Config is taken by value, so setting the runner does not affect the caller's copy. An empty
// releaseJSON writes no manifest at all. A non-empty failing string names the one command the fake
// fails with "denied".
ImageRun acquire(Config config, const std::string& releaseJSON, const std::string& failing = "") {
  testkit::TempDir dir;
  if (!releaseJSON.empty()) dir.write("release.json", releaseJSON);
  ComposeFake fake;
  if (!failing.empty()) fake.on(failing, {{"denied\n", true}});
  config.runner = fake.runner;
  StringWriter out;
  ImageRun run;
  run.err = acquireImagesStep(config, newPaths(dir.path())).run(Context::background(), out);
  run.output = out.str();
  run.actions = fake.actions();
  return run;
}

TEST(AcquireImages, NoPullRunsNothing) {
  Config config;
  config.noPull = true;
  // With no manifest written, success proves that --no-pull returns before release.json is read.
  ImageRun run = acquire(config, "");
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.output, "Загрузка образов пропущена по --no-pull\n");
  EXPECT_TRUE(run.actions.empty());
}

// "web" comes before "api" in the JSON but is pulled after it, which shows the name order. The
// unknown "extra" key is ignored, and "v1.2.6" goes into the tag verbatim.
TEST(AcquireImages, PullsByDigestInNameOrder) {
  std::string doc = R"({"schema_version":1,"extra":{"x":1},"components":{)" +
                    std::string(R"("web":)") + component("registry/product/web", "v1.2.6", "registry/product/web@sha256:bb") +
                    R"(,"api":)" + component("registry/product/api", "1.2.6", "registry/product/api@sha256:aa") + "}}";
  ImageRun run = acquire(Config{}, doc);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.actions, (std::vector<std::string>{
                             "docker pull registry/product/api@sha256:aa",
                             "docker tag registry/product/api@sha256:aa registry/product/api:1.2.6",
                             "docker pull registry/product/web@sha256:bb",
                             "docker tag registry/product/web@sha256:bb registry/product/web:v1.2.6",
                         }));
}

// wantCommands counts the docker commands run before the error. A db component with no ref fails
// after api was pulled and tagged (2). An empty image or a "--help" ref is rejected before docker
// runs (0). A failing pull stops at 1 and a failing tag at 2. The two decode errors and the
// truncated "{" run nothing.
TEST(AcquireImages, Failures) {
  const std::string api = component("registry/product/api", "1.2.6", "registry/product/api@sha256:aa");
  const struct {
    std::string doc;
    std::string failing;
    std::string want;
    size_t wantCommands;
  } cases[] = {
      {R"({"components":{"api":)" + api + R"(,"db":)" + component("registry/product/db", "1.2.6", "") + "}}", "",
       "release component db is incomplete", 2},
      {R"({"components":{"api":)" + component("", "1.2.6", "r@sha256:aa") + "}}", "",
       "release component api is incomplete", 0},
      {R"({"components":{"api":)" + component("registry/product/api", "1.2.6", "--help") + "}}", "",
       "release component api is invalid", 0},
      {R"({"components":{"api":)" + api + "}}", "docker pull registry/product/api@sha256:aa",
       "pull verified image api: execute docker: exit status 1", 1},
      {R"({"components":{"api":)" + api + "}}",
       "docker tag registry/product/api@sha256:aa registry/product/api:1.2.6",
       "tag verified image api: execute docker: exit status 1", 2},
      {R"({"components":[]})", "", R"(decode release manifest: json: cannot unmarshal array into field "components" of type map[string]object)", 0},
      {R"({"components":{"api":{"ref":1}}})", "",
       R"(decode release manifest: json: cannot unmarshal number into field "components.api.ref" of type string)", 0},
      {"{", "", "", 0},
  };
  for (const auto& c : cases) {
    ImageRun run = acquire(Config{}, c.doc, c.failing);
    // The truncated document has no fixed expected message; any parser error under the decode
    // prefix is accepted.
    if (c.want.empty()) {
      EXPECT_TRUE(run.err.message().starts_with("decode release manifest: json: ")) << run.err.message();
    } else {
      EXPECT_EQ(run.err.message(), c.want) << c.doc;
    }
    EXPECT_EQ(run.actions.size(), c.wantCommands) << c.doc;
  }
  // An empty components map succeeds without running any command.
  EXPECT_TRUE(acquire(Config{}, R"({"components":{}})").actions.empty());
  // A missing release.json fails while opening the file.
  EXPECT_TRUE(acquire(Config{}, "").err.message().starts_with("read release manifest: open "));
}

// notes.txt is skipped, and a.tar is loaded before b.tar even though it was written second. No
// release.json exists, so the offline path never reads the manifest.
TEST(AcquireImages, OfflineArchives) {
  testkit::TempDir images;
  images.write("b.tar", "");
  images.write("a.tar", "");
  images.write("notes.txt", "");
  Config config;
  config.offlineImages = images.path();
  ImageRun run = acquire(config, "");
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.actions, (std::vector<std::string>{"docker load --input " + images.join("a.tar"),
                                                   "docker load --input " + images.join("b.tar")}));
  EXPECT_EQ(run.output, "Загрузка a.tar\nЗагрузка b.tar\n");
}

}  // namespace
}  // namespace vx::product
