// A node's outputs after it ran, each by its port's type: image, video and
// audio through the file URL of their path, text inline, anything else as
// folded JSON. A port of type "any" (a preview) is shown by what it holds: a
// path with a media extension as that medium.
import { fileUrl } from "../../bridge/fileUrl";
import { T } from "../../text/texts";
import type { Port, PortType } from "../../bridge/flowRecords";

type Shown = "image" | "video" | "audio" | "text" | "json";

const EXT: Record<string, Shown> = {
  png: "image", jpg: "image", jpeg: "image", webp: "image", bmp: "image", gif: "image",
  mp4: "video", webm: "video", mov: "video", mkv: "video",
  wav: "audio", mp3: "audio", flac: "audio", ogg: "audio", m4a: "audio",
};

export function shownAs(type: PortType | undefined, value: unknown): Shown {
  if (typeof value !== "string") return "json";
  if (type === "image" || type === "video" || type === "audio") return type;
  if (type === "text") return "text";
  const ext = /\.([A-Za-z0-9]+)$/.exec(value)?.[1]?.toLowerCase();
  return (ext && EXT[ext]) || "text";
}

export function NodeOutputs({ outputs, ports, omit = [] }: {
  outputs: Record<string, unknown>;
  ports: Port[];
  // Outputs another part of the card shows already.
  omit?: readonly string[];
}) {
  return (
    <div className="vx-node-outputs nodrag">
      {Object.entries(outputs).filter(([name]) => !omit.includes(name)).map(([name, value]) => {
        const as = shownAs(ports.find((p) => p.name === name)?.type, value);
        return (
          <div key={name} data-output={name} data-shown={as}>
            {as === "image" && <img src={fileUrl(value as string)} alt={name} />}
            {as === "video" && <video src={fileUrl(value as string)} controls />}
            {as === "audio" && <audio src={fileUrl(value as string)} controls />}
            {as === "text" && <p className="vx-node-text">{value as string}</p>}
            {as === "json" && (
              <details>
                <summary>{T.flowRunJson}</summary>
                <pre>{JSON.stringify(value, null, 2)}</pre>
              </details>
            )}
          </div>
        );
      })}
    </div>
  );
}
