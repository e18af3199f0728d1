// The registry reply is read strictly: every key required, none given twice.
#include "engines/uzu_models.h"

#include <gtest/gtest.h>

namespace corvale::uzu_models {
namespace {

// The keys "extra" and "version" are the unknown ones. The second file has no size, so that key
// may be left out, unlike the name and the url.
TEST(UzuRegistry, ReadsEntriesInOrderAndIgnoresUnknownKeys) {
  auto r = parse_uzu_registry(R"({"models": [{"id": "m1", "toolchainVersion": "0.1.5", "repoId": "Qwen/Qwen3-0.6B",
      "name": "Qwen3-0.6B", "extra": {"a": 1}, "files": [{"name": "a/b.json", "url": "https://h/a", "size": 3},
      {"name": "c", "url": "https://h/c"}]}], "version": 2})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->models.size(), 1u);
  const auto& m = r->models[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.toolchain_version, "0.1.5");
  EXPECT_EQ(m.repo_id, "Qwen/Qwen3-0.6B");
  EXPECT_EQ(m.name, "Qwen3-0.6B");
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].name, "a/b.json");
  EXPECT_EQ(m.files[1].url, "https://h/c");
}

// Each text breaks one rule, so a refusal can be traced to it.
TEST(UzuRegistry, RefusesMissingWrongAndRepeatedKeys) {
  // Ends with a comma, so every use must go on with at least one more key; the cases add the name
  // and the files themselves.
  const std::string model_head = R"({"id": "m", "toolchainVersion": "v", "repoId": "r", )";
  const std::pair<const char*, std::string> cases[] = {
      {"no models", R"({})"},
      {"models not a list", R"({"models": {}})"},
      {"model without name", R"({"models": [{"id": "m", "toolchainVersion": "v", "repoId": "r", "files": []}]})"},
      {"name not text", R"({"models": [)" + model_head + R"("name": 3, "files": []}]})"},
      {"file without url", R"({"models": [)" + model_head + R"("name": "n", "files": [{"name": "a"}]}]})"},
      {"repeated top key", R"({"models": [], "models": []})"},
      {"repeated model key", R"({"models": [)" + model_head + R"("name": "n", "name": "m", "files": []}]})"},
      {"repeated file key",
       R"({"models": [)" + model_head + R"("name": "n", "files": [{"name": "a", "url": "u", "url": "v"}]}]})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) {
    // Puts the case name into the failure message, as the expectation below is the same for all of
    // them.
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_uzu_registry(text));
  }
  // The same key in two different objects is no repetition.
  EXPECT_TRUE(parse_uzu_registry(R"({"models": [)" + model_head + R"("name": "n", "files": [{"name": "a", "url": "u"},
      {"name": "b", "url": "u"}]}]})"));
}

// An id that belongs to a speech model, such as "small", has no repository here and gives an empty
// optional rather than an error.
TEST(UzuRegistry, RepositoryIdsOfTheCatalogue) {
  EXPECT_EQ(repo_id_for("uzu-qwen3-4b"), "Qwen/Qwen3-4B-Instruct-2507");
  EXPECT_EQ(repo_id_for("uzu-llama-3.1-8b"), "meta-llama/Llama-3.1-8B-Instruct");
  EXPECT_EQ(repo_id_for("small"), std::nullopt);
}

}  // namespace
}  // namespace corvale::uzu_models
