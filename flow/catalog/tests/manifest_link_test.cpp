// The catalogue against the built-in model manifest: every model a built-in
// type requires, and every model a selectable family may need, is an entry.
#include "vx/catalog/builtin_node_types.h"
#include "vx/models/families.h"
#include "vx/models/manifest.h"

#include <gtest/gtest.h>

#include <set>

namespace vx::catalog {
namespace {

TEST(CatalogueAndManifest, EveryRequiredModelIsInTheBuiltinManifest) {
    auto manifest = vx::models::parse_model_catalog(vx::models::builtin_manifest_text());
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    std::set<std::string> ids;
    for (const auto& m : manifest->models) ids.insert(m.id);
    for (const auto& t : builtin_node_types()) {
        SCOPED_TRACE(t.key);
        for (const auto& id : t.requires_models) EXPECT_TRUE(ids.contains(id)) << id;
        if (auto options = vx::models::family_requirement_options(t.key)) {
            for (const auto& id : *options) EXPECT_TRUE(ids.contains(id)) << id;
        }
    }
    EXPECT_TRUE(ids.contains("sd15"));  // the SD1.5 chain's per-node requirement
}

}  // namespace
}  // namespace vx::catalog
