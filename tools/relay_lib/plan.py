"""Which RTP packets to impair: a seeded random plan and explicit lists of sequence numbers."""

import random

DROP, DUPLICATE, REORDER, DELAY = "drop", "duplicate", "reorder", "delay"
ACTIONS = (DROP, DUPLICATE, REORDER, DELAY)


class PacketSelector:
    """An explicit list: sequence numbers ("1234") or packet indexes in the stream ("+17").

    Cameras start their sequence at a random number, so tests mostly name packets by index."""

    def __init__(self, text):
        self.sequences = set()
        self.indexes = set()
        for item in filter(None, (part.strip() for part in (text or "").split(","))):
            if item.startswith("+"):
                self.indexes.add(int(item[1:]))
            else:
                value = int(item)
                if not 0 <= value <= 65535:
                    raise ValueError(f"sequence number out of range: {item}")
                self.sequences.add(value)

    def matches(self, index, sequence):
        return index in self.indexes or sequence in self.sequences


class ImpairmentPlan:
    """Settings shared by every stream; each stream draws from a generator of its own."""

    def __init__(self, options):
        self.seed = options.seed
        self.percent = {DROP: options.loss, DUPLICATE: options.dup, REORDER: options.reorder_pct,
                        DELAY: options.delay_pct}
        self.reorder_depth = options.reorder
        self.delay_ms = options.delay_ms
        self.impair_from = options.impair_from
        self.impair_to = options.impair_to
        self.lists = {DROP: PacketSelector(options.drop_seq), DUPLICATE: PacketSelector(options.dup_seq),
                      REORDER: PacketSelector(options.reorder_seq), DELAY: PacketSelector(options.delay_seq)}
        for action, percent in self.percent.items():
            if not 0 <= percent <= 100:
                raise ValueError(f"{action} percentage out of range: {percent}")
        if sum(self.percent.values()) > 100:
            raise ValueError("the percentages add up to more than 100")
        if (self.percent[REORDER] or self.lists[REORDER].sequences or self.lists[REORDER].indexes) \
                and self.reorder_depth < 1:
            raise ValueError("reordering needs --reorder DEPTH of 1 or more")

    def stream_chooser(self, stream_number):
        return ActionChooser(self, random.Random(f"{self.seed}/{stream_number}"))


class ActionChooser:
    """Decides per packet, in arrival order: one draw per packet keeps a seed's plan the same
    whatever the packets carry."""

    def __init__(self, plan, generator):
        self._plan = plan
        self._random = generator

    def choose(self, index, sequence):
        """Returns (action or None, reorder depth)."""
        draw = self._random.random() * 100.0
        depth_draw = self._random.random()
        plan = self._plan
        depth = 1 + int(depth_draw * plan.reorder_depth) if plan.reorder_depth > 0 else 0
        for action in ACTIONS:
            if plan.lists[action].matches(index, sequence):
                return action, plan.reorder_depth
        if index < plan.impair_from or (plan.impair_to >= 0 and index >= plan.impair_to):
            return None, 0
        threshold = 0.0
        for action in ACTIONS:
            threshold += plan.percent[action]
            if draw < threshold:
                return action, depth
        return None, 0
