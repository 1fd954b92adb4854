"""The report: a row per case with its goals judged, the table, and the log-log plot."""


def make_row(case, medians, spreads, core):
    """The case's figures (seconds per call) and its goals judged; `core` maps an averaging
    method to the signal core's own time."""
    floors = {floor.label: medians[floor.label] for floor in case.floors}
    # The floor column: the floor the first goal names, else the sum of the case's floors.
    named = [goal.floor for goal in case.goals if getattr(goal, "floor", "")]
    floor = floors[named[0]] if named else sum(floors.values()) if floors else None
    row = {"case": case.name, "family": case.family, "size": case.size,
           "ours": medians.get("ours"), "peer": medians.get("peer"),
           "floor": floor, "spread": spreads, "floor_label": case.floor_label}
    if len(floors) > 1:
        row["floors"] = floors
    row["goals"] = [judge(goal, row, core) for goal in case.goals]
    return row


def judge(goal, row, core):
    """The goal's text, the value it is judged on, and whether it is met (None: shown only)."""
    ours, peer, floor = row["ours"], row["peer"], row["floor"]
    if goal.kind == "faster_than_peer":
        value = peer / ours
        return {"goal": f"peer/ours >= {goal.bound:g}", "value": value, "met": value >= goal.bound}
    if goal.kind == "near_floor" and goal.floor:
        value = ours / row["floors"][goal.floor]
        return {"goal": f"ours/{goal.floor} <= {goal.bound:g}", "value": value,
                "met": value <= goal.bound}
    if goal.kind == "near_floor":
        value = ours / floor
        return {"goal": f"ours/floor <= {goal.bound:g}", "value": value, "met": value <= goal.bound}
    if goal.kind == "at_most_ms":
        value = ours * 1e3
        return {"goal": f"ours <= {goal.bound:g} ms", "value": value, "met": value <= goal.bound}
    if goal.kind == "beside_core":
        alone = core.get(goal.method)
        if alone is None:
            return {"goal": "core alone: not measured", "value": None, "met": None}
        return {"goal": f"core alone {duration(alone)}, ours/core {ours / alone:.2f}",
                "value": ours / alone, "met": None}
    raise ValueError(goal.kind)


def duration(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b is not None else "-"


def goal_text(judged):
    if judged["met"] is None:
        return judged["goal"]
    return f"{judged['goal']}: {'met' if judged['met'] else 'NOT met'}"


def render_row(row, width):
    goals = "; ".join(goal_text(judged) for judged in row["goals"])
    return (f"{row['case']:<{width}} {duration(row['ours']):>9} {duration(row['peer']):>9} "
            f"{duration(row['floor']):>9} {ratio(row['peer'], row['ours']):>9} "
            f"{ratio(row['ours'], row['floor']):>10}  {goals}")


def header(width):
    return (f"{'case':<{width}} {'ours':>9} {'peer':>9} {'floor':>9} {'peer/ours':>9} "
            f"{'ours/floor':>10}  goals")


def render(rows):
    width = max(len(row["case"]) for row in rows)
    lines = [header(width), "-" * len(header(width))]
    lines += [render_row(row, width) for row in rows]
    lines += ["", "floors (a case with several is set against their sum, or the one its first goal "
              "names):"]
    for row in rows:
        if row["floor_label"]:
            parts = "".join(f"; {label} {duration(seconds)}"
                            for label, seconds in row.get("floors", {}).items())
            lines.append(f"  {row['case']}: {row['floor_label']}{parts}")
    return "\n".join(lines)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    families = {}
    for row in rows:
        if row["family"]:
            families.setdefault(row["family"], []).append(row)
    panels = [("window", [f for f in families if f == "window"]),
              ("average", [f for f in families if f.startswith("average")]),
              ("checkpoint", [f for f in families if f == "checkpoint"])]
    figure, axes = plt.subplots(1, len(panels), figsize=(15, 4.8))
    for axis, (title, names) in zip(axes, panels, strict=True):
        floor_drawn = False
        for index, name in enumerate(names):
            sized = sorted(families[name], key=lambda row: row["size"])
            sizes = [row["size"] for row in sized]
            color = f"C{index}"
            method = name.replace("average ", "") + ": " if title == "average" else ""
            axis.plot(sizes, [row["ours"] for row in sized], "o-", color=color,
                      label=f"{method}ours")
            axis.plot(sizes, [row["peer"] for row in sized], "s--", color=color, alpha=0.6,
                      label=f"{method}peer")
            if not floor_drawn:
                # The read floor grows with the input; the other panels set floors of different
                # kinds side by side (see the table), so their points stay unjoined.
                same_kind = title == "average"
                axis.plot(sizes, [row["floor"] for row in sized], "k^",
                          linestyle=":" if same_kind else "none",
                          label="floor" if same_kind else "floor of each case")
                floor_drawn = same_kind  # one read floor serves every method
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_title(title)
        axis.set_xlabel("window size" if title == "window" else "samples")
        axis.set_ylabel("seconds per call (median)")
        axis.grid(True, which="both", alpha=0.3)
        if axis.get_legend_handles_labels()[0]:
            axis.legend(fontsize=7)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
