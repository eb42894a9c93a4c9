"""A test centre for the agent: enrolment, signed profiles, the channel, envelopes and signing tools."""
from . import canon, docs, envelope
from .docs import SigningKey
from .record import Record
from .server import Centre, CentreError, Faults

__all__ = ["Centre", "CentreError", "Faults", "Record", "SigningKey", "canon", "docs", "envelope"]
