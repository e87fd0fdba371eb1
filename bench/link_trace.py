#!/usr/bin/env python3
"""Where a connection's time goes over the latency proxy, from its trace.

Reads what tests/fixtures/latency_proxy.h writes under TARNWICK_LATENCY_PROXY_TRACE=FILE and
prints, for every connection through the proxy that carried a bulk transfer upwards (at least
--bulk-mib MiB from the client), how its time splits up:

  - the exchanges before the first bulk chunk (handshake, authentication, SFTP start, open), as
    flights: a run of chunks in one direction with no chunk the other way between them;
  - the bulk, from its first to its last large chunk up (>= --large bytes): how long, and the bytes
    sent up in every round trip (2 x delay) of it, which shows how fast the sender opened up;
  - the exchanges after it (close, rename, the end of the session).

Times are when the proxy read each chunk (the sender's send time; its peer gets it `delay` later).

  python3 bench/link_trace.py TRACE --delay-ms 10 [--bulk-mib 32] [--large 8192] [--flights]
"""
import argparse
import collections
import statistics


def read(path):
    conns = collections.OrderedDict()
    for line in open(path):
        parts = line.split()
        if len(parts) < 4:
            continue
        t, conn, direction, size = int(parts[0]), parts[1], parts[2], int(parts[3])
        c = conns.setdefault(conn, {"chunks": [], "client": ""})
        if len(parts) > 4 and direction == "up" and not c["client"]:
            c["client"] = parts[4]
        c["chunks"].append((t, direction, size))
    return conns


def flights(chunks):
    """Runs of chunks in one direction: (start, end, direction, bytes, chunks)."""
    out = []
    for t, d, n in chunks:
        if n == 0:
            continue
        if out and out[-1][2] == d:
            s, _, _, b, k = out[-1]
            out[-1] = (s, t, d, b + n, k + 1)
        else:
            out.append((t, t, d, n, 1))
    return out


def describe(conn, c, args):
    chunks = sorted(c["chunks"])
    up = sum(n for _, d, n in chunks if d == "up")
    if up < args.bulk_mib * (1 << 20):
        return None
    large = [i for i, (_, d, n) in enumerate(chunks) if d == "up" and n >= args.large]
    first, last = large[0], large[-1]
    t0 = chunks[0][0]
    rtt = 2 * args.delay_ms * 1000
    before = flights(chunks[:first])
    bulk = chunks[first:last + 1]
    after = flights(chunks[last + 1:])
    b0, b1 = bulk[0][0], bulk[-1][0]
    bins = collections.Counter()
    for t, d, n in bulk:
        if d == "up":
            bins[(t - b0) // rtt] += n
    per_rtt = [bins[i] for i in range(max(bins) + 1)] if bins else []
    return {
        "conn": conn,
        "client": c["client"] or "?",
        "up": up,
        "before": before,
        "after": after,
        "t0": t0,
        "bulk_start": b0,
        "bulk_ms": (b1 - b0) / 1000,
        "per_rtt": per_rtt,
        "end": chunks[-1][0],
    }


def show(r, args):
    rel = lambda t: (t - r["t0"]) / 1000
    print(f"== {r['conn']} {r['client']}: {r['up'] / 2**20:.1f} MiB up, bulk {r['bulk_ms']:.1f} ms "
          f"({len(r['per_rtt'])} round trips of {2 * args.delay_ms} ms), "
          f"{len(r['before'])} flights before, {len(r['after'])} after")
    mib = [f"{b / 2**20:.2f}" for b in r["per_rtt"]]
    print("   MiB up per round trip:", " ".join(mib))
    if args.flights:
        for name, fl in (("before", r["before"][-args.tail:]), ("after", r["after"][:args.tail])):
            for s, e, d, b, k in fl:
                print(f"   {name:6} {rel(s):9.1f} .. {rel(e):9.1f} ms {d:4} {b:9d} B in {k} chunks")
        print(f"   bulk   {rel(r['bulk_start']):9.1f} ms start")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("trace")
    p.add_argument("--delay-ms", type=int, required=True)
    p.add_argument("--bulk-mib", type=float, default=32)
    p.add_argument("--large", type=int, default=8192)
    p.add_argument("--flights", action="store_true", help="list the flights around the bulk")
    p.add_argument("--tail", type=int, default=8, help="flights shown on each side of the bulk")
    args = p.parse_args()
    results = [r for r in (describe(k, c, args) for k, c in read(args.trace).items()) if r]
    for r in results:
        show(r, args)
    by_client = collections.defaultdict(list)
    for r in results:
        by_client[r["client"]].append(r["bulk_ms"])
    for client, v in by_client.items():
        print(f"bulk median {statistics.median(v):.1f} ms over {len(v)} connections: {client}")


if __name__ == "__main__":
    main()
