// What the cards read of the run shown on the page (each node's state) and
// the one run action a card offers, "跑到这里". Kept apart from the editor's
// actions because it changes with every event of the run.
import { createContext, useContext } from "react";
import type { NodeRun } from "./runState";

export interface RunView {
  nodes: Record<string, NodeRun>;
  runTo(id: string): void;
}

const NO_RUN: RunView = { nodes: {}, runTo: () => {} };

export const RunContext = createContext<RunView>(NO_RUN);

export const useRunView = () => useContext(RunContext);
