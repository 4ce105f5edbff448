// The data home of the prompt and generation browser tests: stand-in workers
// linked where the program looks for its built-in workers, the prompt
// model's files (so that a run's model check passes), the stand-ins'
// control and record folder, and reading the requests a stand-in received.
import fs from "node:fs";
import path from "node:path";
import { option } from "./harness.mjs";

export function linkWorkers(home, workers) {
  const data = home.env.VEXLUME_HOME;
  const standins = path.resolve(option("standins"));
  const bin = path.join(data, "target", "release");
  fs.mkdirSync(bin, { recursive: true });
  for (const w of workers) fs.symlinkSync(path.join(standins, w), path.join(bin, w));
  const model = path.join(data, "models", "prompt-llm");
  fs.mkdirSync(model, { recursive: true });
  for (const f of ["qwen2.5-1.5b-instruct-q8_0.gguf", "tokenizer.json"]) fs.writeFileSync(path.join(model, f), "x");
  fs.mkdirSync(path.join(data, ".standin"), { recursive: true });
}

// Replaces the stand-ins' control file: { worker: { cmd: {...} } }.
export function control(home, entries) {
  fs.writeFileSync(path.join(home.env.VEXLUME_HOME, ".standin", "control.json"), JSON.stringify(entries));
}

// The job lines a worker received, of one command, in order.
export function jobsOf(home, worker, cmd) {
  const file = path.join(home.env.VEXLUME_HOME, ".standin", "record", `${worker}.jsonl`);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((e) => e.event === "stdin" && e.line?.cmd === cmd).map((e) => e.line);
}
