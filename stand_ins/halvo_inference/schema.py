"""Message and output records of the invoker stand-in."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Message:
    role: str
    content: str

    @classmethod
    def system(cls, content: str) -> "Message":
        return cls(role="system", content=content)

    @classmethod
    def user(cls, content: str) -> "Message":
        return cls(role="user", content=content)


@dataclass(frozen=True)
class LMOutput:
    text: str = ""

    @property
    def response(self) -> str:
        """Older accessor of `text`, still honoured by callers."""
        return self.text
