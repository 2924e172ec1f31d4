"""Shared by the product folders (core/, package/, engine/): pytest puts the folder of this file on
sys.path, so the helpers beside it (core_defaults, model_bytes, the differential harness) import by
name from any of them."""
