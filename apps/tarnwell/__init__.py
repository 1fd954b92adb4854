"""The apps over the ops: the demo (`tarnwell-demo`) and the fleet (`tarnwell-fleet`), and the
parts they share, each in one place:

- `tarnwell.meter`: a pH meter's names (the ops' defaults) and the simulated meter's life cycle;
- `tarnwell.readings`: one reading through the pipeline, its line in `readings.csv`, and the
  handling of Ctrl-C and SIGTERM while readings are taken and stored;
- `tarnwell.store`: a run checkpointed into DuckDB, summarised, and added to the `readings` table;
- `tarnwell.plot`: the plots.
"""
