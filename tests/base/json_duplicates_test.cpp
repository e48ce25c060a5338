#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_duplicates.hpp"

namespace {

TEST(JsonDuplicateKeys, EveryRepeatIsNamedByItsPointer) {
  struct Row {
    std::string text;
    std::vector<std::string> repeats;
  };
  const Row rows[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {"/a"}},
      {R"({"a":1,"a":2,"a":3})", {"/a", "/a"}},
      {R"({"args":{"patch":{"enabled":true,"label_me":"A","enabled":false}}})", {"/args/patch/enabled"}},
      // The same key in sibling objects is no repeat; in array elements each counts alone.
      {R"({"x":{"k":1},"y":{"k":2}})", {}},
      {R"({"list":[{"k":1},{"k":2,"k":3}],"list2":[1,{"j":1,"j":2}]})", {"/list/1/k", "/list2/1/j"}},
      // A key that repeats after a nested object still counts in its own object.
      {R"({"a":{"a":{"a":1}},"a":2})", {"/a"}},
      {R"({"a/b":1,"a/b":2,"m~n":{"q":1,"q":2}})", {"/a~1b", "/m~0n/q"}},
      // Escapes are compared as the keys they spell.
      {R"({"\u0061":1,"a":2})", {"/a"}},
      // Text that does not parse: what came before the fault.
      {R"({"a":1,"a":2,)", {"/a"}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(bf::json_duplicate_keys(r.text), r.repeats) << r.text;
}

}  // namespace
