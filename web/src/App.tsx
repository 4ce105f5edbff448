// The routes of the application. The page's own address stays /index.html;
// the route lives in the URL fragment ("#/flow/..."), so hash routing. The
// flow editor and the studio, the two large pages, load when first shown, and
// in the background once the first page has painted.
import { lazy } from "react";
import { HashRouter, Navigate, Route, Routes } from "react-router";
import { Layout } from "./layout/Layout";
import { Library } from "./library/Library";
import { Account } from "./pages/Account";
import { Home } from "./pages/Home";
import { Settings } from "./pages/Settings";

const loadFlow = () => import("./flow/FlowEditor");
const loadStudio = () => import("./studio/Studio");
const FlowEditor = lazy(() => loadFlow().then((m) => ({ default: m.FlowEditor })));
const Studio = lazy(() => loadStudio().then((m) => ({ default: m.Studio })));

// Fetches and compiles the large pages while the user looks at the first
// one: once the frame that shows it is drawn and the page is idle. Started
// earlier, their parse competes with that first frame.
export function preloadPages(): void {
  const idle = window.requestIdleCallback ?? ((f: () => void) => window.setTimeout(f, 200));
  const load = () => void loadFlow().then(() => loadStudio()).catch(() => {});
  const root = document.getElementById("root");
  const afterFirstFrame = () => {
    if (root && !root.firstChild) requestAnimationFrame(afterFirstFrame);
    else requestAnimationFrame(() => window.setTimeout(() => idle(load), 0));
  };
  requestAnimationFrame(afterFirstFrame);
}

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<Layout />}>
        <Route index element={<Home />} />
        <Route path="studio/*" element={<Studio />} />
        <Route path="flow/*" element={<FlowEditor />} />
        <Route path="library" element={<Library />} />
        <Route path="settings" element={<Settings />} />
        <Route path="account" element={<Account />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Route>
    </Routes>
  );
}

export function App() {
  return (
    <HashRouter>
      <AppRoutes />
    </HashRouter>
  );
}
