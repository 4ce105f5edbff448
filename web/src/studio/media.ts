// What the studio asks of the program for showing media: preview proxies
// (previews never play the source file) and waveform peaks, each asked once
// per file and stretch while the page is loaded; a failed answer is asked
// again next time. Also the rule that tells a waveform worth drawing.
import { invoke } from "../bridge/invoke";

export const PEAK_BUCKETS = 1200;
// Peaks below this (about -40 dB of full scale) everywhere mean silence.
export const TINY_PEAK = 0.01;

export function hasWaveform(peaks: readonly number[]): boolean {
  return peaks.some((v) => v >= TINY_PEAK);
}

function cached<T>(cache: Map<string, Promise<T>>, key: string, ask: () => Promise<T>): Promise<T> {
  let p = cache.get(key);
  if (!p) {
    p = ask();
    cache.set(key, p);
    p.catch(() => cache.delete(key));
  }
  return p;
}

const proxies = new Map<string, Promise<string>>();
const peaks = new Map<string, Promise<number[]>>();

export function proxyOf(path: string): Promise<string> {
  return cached(proxies, path, () => invoke("ensure_video_proxy", { input: path }));
}

export function peaksOf(path: string, start: number, duration: number): Promise<number[]> {
  const args: { path: string; start?: number; duration?: number; buckets: number } = { path, buckets: PEAK_BUCKETS };
  if (start > 0) args.start = start;
  if (duration > 0) args.duration = duration;
  return cached(peaks, `${path}|${start}|${duration}`, () => invoke("audio_peaks", args));
}
