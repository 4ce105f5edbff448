// The routes of the application. The page's own address stays /index.html;
// the route lives in the URL fragment ("#/flow/..."), so hash routing. The
// flow editor and the studio, the two large pages, load when first shown, and
// in the background once the first page has painted. A page whose chunk is
// in renders at once: React holds a page that suspended back for its reveal
// throttle (300 ms after the fallback) even when the chunk came sooner, so
// the entry waits for the first route's chunk before it mounts.
import { type ComponentType, use } from "react";
import { HashRouter, Navigate, Route, Routes } from "react-router";
import { Layout } from "./layout/Layout";
import { Library } from "./library/Library";
import { Account } from "./pages/Account";
import { Home } from "./pages/Home";
import { Settings } from "./pages/Settings";

// A page fetched on first use: `load` starts its chunk once; the page
// suspends only while the chunk is still on its way.
function onDemand(importer: () => Promise<ComponentType>) {
  let loaded: ComponentType | null = null;
  let pending: Promise<ComponentType> | null = null;
  const load = () => (pending ??= importer().then((c) => (loaded = c)));
  function Page() {
    const C = loaded ?? use(load());
    return <C />;
  }
  return { Page, load };
}

const flow = onDemand(() => import("./flow/FlowEditor").then((m) => m.FlowEditor));
const studio = onDemand(() => import("./studio/Studio").then((m) => m.Studio));
const loadFlow = flow.load;
const loadStudio = studio.load;
const FlowEditor = flow.Page;
const Studio = studio.Page;

// The chunk of the large page a location's fragment opens, fetched; none for
// the other pages.
export function loadFirstPage(hash: string): Promise<unknown> | null {
  if (/^#\/flow(\/|$)/.test(hash)) return loadFlow();
  if (/^#\/studio(\/|$)/.test(hash)) return loadStudio();
  return null;
}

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
