// The routes of the application. The page's own address stays /index.html;
// the route lives in the URL fragment ("#/flow/..."), so hash routing.
import { HashRouter, Navigate, Route, Routes } from "react-router";
import { FlowEditor } from "./flow/FlowEditor";
import { Layout } from "./layout/Layout";
import { Library } from "./library/Library";
import { Home, Placeholder } from "./pages/Placeholder";
import { Settings } from "./pages/Settings";
import { Studio } from "./studio/Studio";
import { T } from "./text/texts";

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<Layout />}>
        <Route index element={<Home />} />
        <Route path="studio/*" element={<Studio />} />
        <Route path="flow/*" element={<FlowEditor />} />
        <Route path="library" element={<Library />} />
        <Route path="settings" element={<Settings />} />
        <Route path="account" element={<Placeholder page="account" title={T.accountTitle} />} />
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
