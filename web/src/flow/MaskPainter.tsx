// The mask painter: a black canvas the size of the base image (or 512 by
// 512 without one) over which the user paints white where the image is to
// be redrawn. Saving hands the PNG bytes to the caller.
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { T } from "../text/texts";

export interface MaskPainterProps {
  baseUrl: string | null;
  onSave(bytes: number[]): void;
  onCancel(): void;
  busy?: boolean;
  error?: string | null;
}

const FALLBACK = 512;
const MAX_SIDE = 4096;

export async function canvasPngBytes(canvas: HTMLCanvasElement): Promise<number[]> {
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
  if (!blob) return [];
  return Array.from(new Uint8Array(await blob.arrayBuffer()));
}

export function MaskPainter({ baseUrl, onSave, onCancel, busy, error }: MaskPainterProps) {
  const ref = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState<[number, number]>([FALLBACK, FALLBACK]);
  const [brush, setBrush] = useState(32);
  const [erase, setErase] = useState(false);
  const drawing = useRef<{ x: number; y: number } | null>(null);

  useEffect(() => {
    if (!baseUrl) return;
    const img = new Image();
    img.onload = () => {
      const w = Math.min(img.naturalWidth || FALLBACK, MAX_SIDE);
      const h = Math.min(img.naturalHeight || FALLBACK, MAX_SIDE);
      setSize([w, h]);
    };
    img.src = baseUrl;
  }, [baseUrl]);

  const clear = () => {
    const ctx = ref.current?.getContext("2d");
    if (!ctx || !ref.current) return;
    ctx.fillStyle = "#000000";
    ctx.fillRect(0, 0, ref.current.width, ref.current.height);
  };
  useEffect(clear, [size]);

  const point = (e: PointerEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    return {
      x: ((e.clientX - r.left) / (r.width || 1)) * e.currentTarget.width,
      y: ((e.clientY - r.top) / (r.height || 1)) * e.currentTarget.height,
    };
  };
  const stroke = (from: { x: number; y: number }, to: { x: number; y: number }) => {
    const ctx = ref.current?.getContext("2d");
    if (!ctx) return;
    ctx.strokeStyle = erase ? "#000000" : "#ffffff";
    ctx.lineWidth = brush;
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.beginPath();
    ctx.moveTo(from.x, from.y);
    ctx.lineTo(to.x, to.y);
    ctx.stroke();
  };

  const save = async () => {
    if (ref.current) onSave(await canvasPngBytes(ref.current));
  };

  return (
    <div className="vx-modal" data-panel="mask-painter">
      <div className="vx-modal-body">
        <h2>{T.flowMaskTitle}</h2>
        {!baseUrl && <p className="vx-note">{T.flowMaskNoBase}</p>}
        <div className="vx-mask-stage" style={{ aspectRatio: `${size[0]} / ${size[1]}` }}>
          {baseUrl && <img src={baseUrl} alt="" draggable={false} />}
          <canvas
            ref={ref}
            width={size[0]}
            height={size[1]}
            data-field="mask-canvas"
            onPointerDown={(e) => {
              e.currentTarget.setPointerCapture?.(e.pointerId);
              const p = point(e);
              drawing.current = p;
              stroke(p, p);
            }}
            onPointerMove={(e) => {
              if (!drawing.current) return;
              const p = point(e);
              stroke(drawing.current, p);
              drawing.current = p;
            }}
            onPointerUp={() => (drawing.current = null)}
            onPointerLeave={() => (drawing.current = null)}
          />
        </div>
        <div className="vx-row">
          <label className="vx-inline">
            {T.flowMaskBrush}
            <input type="range" min={4} max={200} value={brush} onChange={(e) => setBrush(Number(e.target.value))} />
          </label>
          <label className="vx-inline">
            <input type="checkbox" checked={erase} onChange={(e) => setErase(e.target.checked)} />
            {T.flowMaskErase}
          </label>
          <button type="button" onClick={clear}>{T.flowMaskClear}</button>
          <span className="vx-grow" />
          <button type="button" data-action="mask-cancel" onClick={onCancel}>{T.flowMaskCancel}</button>
          <button type="button" data-action="mask-save" disabled={busy} onClick={() => void save()}>
            {T.flowMaskSave}
          </button>
        </div>
        {error && <p className="vx-status vx-error" data-field="mask-status">{error}</p>}
      </div>
    </div>
  );
}
