// What the cards read of the run shown on the page (each node's state) and
// the run actions a card offers: "跑到这里", and replacing outputs it shows.
// Kept apart from the editor's actions because it changes with every event
// of the run.
import { createContext, useContext } from "react";
import type { NodeRun } from "./runState";

export interface RunView {
  nodes: Record<string, NodeRun>;
  runTo(id: string): void;
  setOutputs(id: string, outputs: Record<string, unknown>): void;
}

const NO_RUN: RunView = { nodes: {}, runTo: () => {}, setOutputs: () => {} };

export const RunContext = createContext<RunView>(NO_RUN);

export const useRunView = () => useContext(RunContext);
