// Entry of the page: mounts the application on the element "root" (once the
// chunk of a large first page is in), then loads the large pages in the
// background.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, loadFirstPage, preloadPages } from "./App";
import "./styles.css";

const root = createRoot(document.getElementById("root")!);
const mount = () =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
const first = loadFirstPage(window.location.hash);
if (first) first.then(mount, mount);
else mount();
preloadPages();
