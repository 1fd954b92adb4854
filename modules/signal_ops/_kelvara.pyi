# _kelvara has no names of its own: importing it registers its ops with corrivan
# (fifo_window_buffer, average, csv_sink). corrivan.call and corrivan.run run them;
# corrivan.payloads types their payloads. Installed as the stub-only package _kelvara-stubs, the
# form type checkers find for a single-file module.
