// Unit-test set-up: React's act() environment, stand-ins for the ResizeObserver and the
// DOMMatrixReadOnly jsdom lacks, and nothing left over between tests: no page still
// mounted, no bridge, no kept setting waiting to be written.
import { afterEach } from "vitest";
import { forgetKeptSettings } from "../bridge/keptSetting";
import { unmountAll } from "./render";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom measures nothing; the flow canvas only needs the observer to exist.
if (!("ResizeObserver" in globalThis)) {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

// The canvas reads its zoom from the viewport's transform when it measures
// handles; jsdom lays nothing out, so the zoom is 1.
if (!("DOMMatrixReadOnly" in globalThis)) {
  (globalThis as { DOMMatrixReadOnly?: unknown }).DOMMatrixReadOnly = class {
    m22 = 1;
  };
}

afterEach(async () => {
  await unmountAll();
  forgetKeptSettings();
  delete window.__VEXLUME__;
  document.body.innerHTML = "";
  window.location.hash = "";
});
