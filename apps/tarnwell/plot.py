"""The apps' plots, drawn off screen into PNG files. Each is written whole to a temporary file
beside its place and renamed over the old plot: a plot that fails leaves the old one as it was."""

from tarnwell.out_files import replace_file


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def plot_readings(readings, window, title, path):
    """The readings, the windowed mean and a band of ± its standard error, over seconds since the
    first reading."""
    plt = _pyplot()
    start = readings[0]["t"] if readings else 0.0
    seconds = [r["t"] - start for r in readings]
    means = [r["mean"] for r in readings]
    low = [r["mean"] - r["se"] for r in readings]
    high = [r["mean"] + r["se"] for r in readings]
    figure, axes = plt.subplots(figsize=(8, 4), dpi=100)
    try:
        axes.plot(seconds, [r["pH"] for r in readings], ".", color="tab:gray", markersize=4,
                  label="pH reading")
        axes.plot(seconds, means, color="tab:blue", label=f"window mean (last {window})")
        axes.fill_between(seconds, low, high, color="tab:blue", alpha=0.25,
                          label="± standard error")
        axes.set_xlabel("time since the first reading (s)")
        axes.set_ylabel("pH")
        axes.set_title(title)
        axes.legend(loc="best")
        axes.grid(alpha=0.3)
        figure.tight_layout()
        replace_file(path, lambda file: figure.savefig(file, format="png"))
    finally:
        plt.close(figure)


def plot_meters(series, window, path):
    """Every meter's windowed mean over seconds since the fleet's first reading; `series` holds
    (name, times in seconds since the epoch, means) per meter."""
    plt = _pyplot()
    starts = [times[0] for _, times, _ in series if times]
    start = min(starts) if starts else 0.0
    figure, axes = plt.subplots(figsize=(9, 4.5), dpi=100)
    try:
        for name, times, means in series:
            if times:
                axes.plot([t - start for t in times], means, linewidth=1, label=name)
        axes.set_xlabel("time since the fleet's first reading (s)")
        axes.set_ylabel(f"window mean pH (last {window})")
        axes.set_title(f"{len(series)} pH meters: windowed mean")
        if axes.get_legend_handles_labels()[0] and len(series) <= 12:
            axes.legend(loc="best", fontsize="small", ncol=2)
        axes.grid(alpha=0.3)
        figure.tight_layout()
        replace_file(path, lambda file: figure.savefig(file, format="png"))
    finally:
        plt.close(figure)
