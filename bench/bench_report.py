"""Rows in the one format bench/run.sh gathers (see bench_report.h for the fields):
BENCH name figure unit baseline ratio target verdict load note, tab-separated."""
import statistics


def load_average():
    """The one-minute load average, as /proc/loadavg has it."""
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def verdict(target, figure, baseline):
    """target: ("ratio>=", v), ("ratio<=", v), ("figure>=", v) or ("figure<=", v); None gives "-"."""
    if target is None:
        return "-"
    kind, value = target
    if kind.startswith("ratio"):
        # No baseline, or a negative figure (a measurement that failed): nothing to judge by.
        if not baseline or baseline <= 0 or figure < 0:
            return "MISSED"
        measured = figure / baseline
    else:
        measured = figure
    ok = measured >= value if kind.endswith(">=") else measured <= value
    return "met" if ok else "MISSED"


def report(name, figure, unit, baseline=None, note="", target=None, load_at_start=None):
    """Every row names a target; run.sh fails a run with a row that has none."""
    has_base = baseline is not None and baseline > 0
    base = f"{baseline:.3f}" if has_base else "-"
    ratio = f"{figure / baseline:.2f}" if has_base else "-"
    target_text = f"{target[0]}{target[1]:g}" if target else "-"
    load = f"{load_at_start or load_average()}-{load_average()}"
    print(f"BENCH\t{name}\t{figure:.3f}\t{unit}\t{base}\t{ratio}\t{target_text}\t"
          f"{verdict(target, figure, baseline)}\t{load}\t{note}", flush=True)


def median(values):
    return statistics.median(values)


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    rank = p * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def figure_text(value, fmt="{:.3g}"):
    """A figure for a note: whole numbers from 100 up (never "2.67e+03"), three significant digits below."""
    return f"{value:.0f}" if abs(value) >= 100 else fmt.format(value)


def spread(values, fmt="{:.3g}"):
    if not values:
        return "no runs"
    return f"{figure_text(min(values), fmt)}-{figure_text(max(values), fmt)} of {len(values)}"
