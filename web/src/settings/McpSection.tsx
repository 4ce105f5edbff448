// The MCP endpoint agents connect to: its address from the discovery record
// (never the record's token), where agents find that file, and the three
// settings read at the next start: LAN access, port and allowed origins.
import { useEffect, useState } from "react";
import { failureText, invoke, type McpInfo } from "../bridge/invoke";
import { StatusLine, type Status } from "../layout/StatusLine";
import { T } from "../text/texts";

export const DEFAULT_MCP_PORT = "38300";

export function McpSection() {
  const [info, setInfo] = useState<McpInfo | null>(null);
  const [lan, setLan] = useState(false);
  const [port, setPort] = useState("");
  const [allow, setAllow] = useState("");
  const [status, setStatus] = useState<Status>(null);

  useEffect(() => {
    invoke("mcp_info").then(setInfo, () => setInfo(null));
    const read = (key: string) => invoke("get_setting", { key }).then((v) => v ?? "");
    Promise.all([read("mcp_lan"), read("mcp_port"), read("mcp_allow")]).then(
      ([l, p, a]) => {
        setLan(l.trim() === "1");
        setPort(p);
        setAllow(a);
      },
      (e) => setStatus({ ok: false, text: failureText(e) }),
    );
  }, []);

  const store = async (key: string, value: string) => {
    try {
      await invoke("set_setting", { key, value });
      setStatus(null);
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
  };

  const address = (host: string) => `${host}:${info!.port}`;
  return (
    <section className="vx-card" data-section="mcp">
      <h2>{T.mcpSection}</h2>
      {info ? (
        <>
          <p className="vx-line" data-field="mcp-address">
            {T.mcpAddress}
            <span className="vx-path">{address(info.host)}</span>
          </p>
          {/* Only while LAN access is on: off, no other machine can reach that address. */}
          {info.lan_ip && lan && (
            <p className="vx-line" data-field="mcp-lan-address">
              {T.mcpLanAddress}
              <span className="vx-path">{address(info.lan_ip)}</span>
            </p>
          )}
        </>
      ) : (
        <p className="vx-line" data-field="mcp-address">
          {T.mcpNotRunning}
        </p>
      )}
      <p className="vx-note">{T.mcpDiscoveryNote}</p>
      <label className="vx-field">
        <input
          type="checkbox"
          data-field="mcp-lan"
          checked={lan}
          onChange={(e) => {
            setLan(e.target.checked);
            void store("mcp_lan", e.target.checked ? "1" : "0");
          }}
        />
        <span>{T.mcpLan}</span>
      </label>
      <label className="vx-field">
        <span>{T.mcpPort}</span>
        <input
          className="vx-input"
          data-field="mcp-port"
          inputMode="numeric"
          value={port}
          placeholder={DEFAULT_MCP_PORT}
          onChange={(e) => setPort(e.target.value.replace(/\D/g, ""))}
          onBlur={() => {
            const value = port === "" ? DEFAULT_MCP_PORT : port;
            setPort(value);
            void store("mcp_port", value);
          }}
        />
      </label>
      <label className="vx-field">
        <span>{T.mcpAllow}</span>
        <input
          className="vx-input"
          data-field="mcp-allow"
          value={allow}
          placeholder={T.mcpAllowPlaceholder}
          onChange={(e) => setAllow(e.target.value)}
          onBlur={() => {
            const value = allow.trim();
            setAllow(value);
            void store("mcp_allow", value);
          }}
        />
      </label>
      <p className="vx-note">{T.dataHomeRestartNote}</p>
      <StatusLine status={status} />
    </section>
  );
}
