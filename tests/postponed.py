"""A user module written the modern way: annotations postponed, so every one of them is recorded as text.

Its functions are turned into tools by the tests; the texts must be read in this module's namespace.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, Optional

from pydantic import BaseModel, Field

if TYPE_CHECKING:
    from decimal import Decimal  # known to type checkers only: its annotation text can't be evaluated


class Address(BaseModel):
    street: str
    city: str = "Paris"


class Contact(BaseModel):
    name: str
    address: Address | None = None
    tags: list[str] = Field(default_factory=list)


def register(
    contact: Contact,
    mode: Literal["fast", "slow"] = "fast",
    home: Address | None = None,
    billing: Optional[Address] = None,
    others: list[Contact] = [],  # noqa: B006 (never mutated)
    note: str | None = None,
) -> dict:
    """Register a contact.

    Args:
        contact: Who to register.
        mode: How thoroughly.
            Note: the slow mode checks every address.
        home: Where the contact lives.
        billing: Where invoices go.
        others: Contacts registered along.
        note: Free text.
    """
    return {
        "contact": type(contact).__name__,
        "city": contact.address.city if contact.address else None,
        "mode": mode,
        "home": type(home).__name__,
        "billing": type(billing).__name__,
        "others": [type(other).__name__ for other in others],
        "note": note,
    }


async def lookup(street: str, city: Optional[str] = None, limit: int = 3) -> list[Address]:
    """Look addresses up."""
    return [Address(street=street, city=city or "Paris")][:limit]


def price(amount: Decimal, currency: str = "EUR") -> str:
    """Price something (its first annotation names a type imported for type checkers only)."""
    return f"{amount} {currency}"


def local_model_function():
    """Return a function annotated with a model defined in here, which its module's namespace doesn't hold."""

    class Order(BaseModel):
        item: str

    def place(order: Order) -> str:
        return order.item

    return place
