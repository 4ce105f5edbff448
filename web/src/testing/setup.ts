// Unit-test set-up: React's act() environment, a stand-in ResizeObserver, and no bridge left over
// between tests.
import { afterEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom measures nothing; the flow canvas only needs the observer to exist.
if (!("ResizeObserver" in globalThis)) {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

afterEach(() => {
  delete window.__VEXLUME__;
  document.body.innerHTML = "";
  window.location.hash = "";
});
