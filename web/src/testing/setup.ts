// Unit-test set-up: React's act() environment, and no bridge left over
// between tests.
import { afterEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  delete window.__VEXLUME__;
  document.body.innerHTML = "";
  window.location.hash = "";
});
