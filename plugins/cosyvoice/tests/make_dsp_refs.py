"""Writes numpy references for the speech engine's inverse STFT and linear
resampler: each case is a run of arrays, each array a little-endian u64 count
followed by that many float32 values (a float64 reference is rounded to float32).
The inverse STFT here goes through numpy's irfft, not a direct DFT."""
import struct
import sys

import numpy as np

N_FFT, HOP = 16, 4


def istft_ref(mag, phase, n):
    spec = (mag.astype(np.float64) * np.exp(1j * phase.astype(np.float64))).reshape(9, n)
    spec[0] = spec[0].real  # only the cosine of bin 0's phase counts
    frames = np.fft.irfft(spec, n=N_FFT, axis=0)  # [16, n]
    i = np.arange(N_FFT)
    win = 0.5 * (1 - np.cos(2 * np.pi * i / N_FFT))
    total = HOP * n + 12
    out = np.zeros(total)
    wsum = np.zeros(total)
    for f in range(n):
        out[HOP * f:HOP * f + N_FFT] += frames[:, f] * win
        wsum[HOP * f:HOP * f + N_FFT] += win * win
    nz = wsum > 1e-8
    out[nz] /= wsum[nz]
    res = out[N_FFT // 2:HOP * n + HOP]
    if res.size and abs(res.mean()) > 1e-6:
        res = res - res.mean()
    return res


def resample_ref(x, src, dst):
    ratio = src / dst
    count = int(np.ceil(len(x) / ratio))
    pos = np.arange(count) * ratio
    return np.interp(pos, np.arange(len(x)), x.astype(np.float64))


def put(out, arr):
    arr = np.asarray(arr, dtype=np.float32)
    out.write(struct.pack("<Q", arr.size))
    out.write(arr.astype("<f4").tobytes())


def main(path):
    rng = np.random.default_rng(20260419)
    with open(path, "wb") as out:
        istft_frames = [2, 3, 5, 64]
        out.write(struct.pack("<Q", len(istft_frames)))
        for n in istft_frames:
            mag = rng.uniform(0.0, 2.0, 9 * n).astype(np.float32)
            phase = rng.uniform(-np.pi, np.pi, 9 * n).astype(np.float32)
            put(out, [n])
            put(out, mag)
            put(out, phase)
            put(out, istft_ref(mag, phase, n))
        rates = [(44100, 16000), (16000, 24000), (22050, 24000), (48000, 16000)]
        out.write(struct.pack("<Q", len(rates)))
        for src, dst in rates:
            x = rng.uniform(-1.0, 1.0, 997).astype(np.float32)
            put(out, [src, dst])
            put(out, x)
            put(out, resample_ref(x, src, dst))


if __name__ == "__main__":
    main(sys.argv[1])
