"""End-to-end runs of the agent's own program against the test centre."""
