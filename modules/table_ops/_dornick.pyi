# _dornick has no names of its own: importing it registers its ops with corrivan
# (duckdb_checkpoint_cpp, duckdb_sql_cpp). corrivan.call and corrivan.run run them;
# corrivan.payloads types their payloads. Installed as the stub-only package _dornick-stubs, the
# form type checkers find for a single-file module.
