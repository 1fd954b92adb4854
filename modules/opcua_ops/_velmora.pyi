# _velmora has no names of its own: importing it registers its op with corrivan
# (opcua_ph_source). corrivan.call and corrivan.run run it; corrivan.payloads types its payload.
# Installed as the stub-only package _velmora-stubs, the form type checkers find for a
# single-file module.
