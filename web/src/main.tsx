// Entry of the page: mounts the application on the element "root", then
// loads the large pages in the background.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, preloadPages } from "./App";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
preloadPages();
