#!/usr/bin/env python3
"""sim/run --timeline on a run of one warp: its cycles, by phase, against the simulator's own counts.

A single row is one warp on one SM, so the warp's timeline must account for every instruction that
the simulator counts as issued and for the kernel's own time, and its phases must follow one another
in the order of the kernel: statistics, reduction, output, drain.

    timeline.py SIM_RUN_COMMAND... -- DRIVER ARGS
"""
import json
import subprocess
import sys

PHASES = ["statistics", "reduction", "output", "drain"]


def main():
    out = subprocess.run(sys.argv[1:], check=True, capture_output=True, text=True).stdout
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    summaries = [line for line in lines if "timeline" not in line]
    timelines = [line["timeline"] for line in lines if "timeline" in line]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    check(len(summaries) == 1 and len(timelines) == 1, f"one summary and one timeline: {len(summaries)}, {len(timelines)}")
    if not failures:
        summary, timeline = summaries[0], timelines[0]
        phases = timeline["phases"]
        check([p["phase"] for p in phases] == PHASES, f"the phases in order: {[p['phase'] for p in phases]}")
        check(timeline["kernel"] == summary["kernel"], "the timeline's kernel is the one timed")
        ends = [p["first"] + p["cycles"] for p in phases]
        check([p["first"] for p in phases] == [0] + ends[:-1] and ends[-1] == timeline["cycles"],
              "the phases cover the warp's cycles, one after the other")
        kinds = ["issued", "ready", "scoreboard", "control_hazard", "barrier", "fetch", "untested"]
        check(all(sum(p[k] for k in kinds) == p["cycles"] for p in phases), "each cycle of a phase has one kind")
        issued = sum(p["issued"] for p in phases)
        check(issued == summary["scheduler_cycles"]["issued"],
              f"the warp issued what the simulator counts: {issued} and {summary['scheduler_cycles']['issued']}")
        # The kernel's own time also holds the cycles of its launch and of its end, around the warp's.
        check(summary["own_cycles"] - 2 <= timeline["cycles"] <= summary["own_cycles"],
              f"the warp spans the kernel's own time: {timeline['cycles']} of {summary['own_cycles']}")
        check(all(p["scoreboard"] == sum(n for _, n in p["scoreboard_by_opcode"]) for p in phases),
              "each phase's waits for an operand add up by opcode")
        drain = phases[-1]
        check(drain["issued"] == 0 and drain["barrier"] == drain["cycles"], "the drain only waits to exit")
    for f in failures:
        print(f"FAILED {f}")
    print("timeline: " + (f"{len(failures)} checks failed" if failures else "every check passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
