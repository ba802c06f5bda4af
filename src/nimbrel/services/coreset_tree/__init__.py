"""Services that build coreset trees: the base and the mixins listed ahead of it."""
