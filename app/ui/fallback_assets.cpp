// A stand-in front end for builds without the web build (no vx_web_assets):
// one page and one script that show the product and its version through the
// page bridge. Compressed on first use, so the table has the same form.
#include "vx/ui/app_context.h"
#include "vx/ui/embedded_assets.h"

#include <array>
#include <string>

namespace vx::app::ui {

namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Brindlewick 栖岚作坊</title>
<script type="module" crossorigin src="/assets/fallback.js"></script>
</head>
<body><div id="root"><h1>Brindlewick 栖岚作坊</h1><p id="version"></p></div></body>
</html>
)";

constexpr std::string_view kScript = R"(const bridge = window.__VEXLUME__;
if (bridge) {
  bridge.invoke("plugin:app|version").then((v) => {
    document.getElementById("version").textContent = "当前 v" + v;
  });
}
)";

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
    static const std::string page = brotli_compress(kPage);
    static const std::string script = brotli_compress(kScript);
    static const std::array<EmbeddedAsset, 2> assets{{
        {"/index.html", "text/html", page},
        {"/assets/fallback.js", "text/javascript", script},
    }};
    return assets;
}

}  // namespace vx::app::ui
