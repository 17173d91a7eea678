"""Feature maps and data encodings."""

from lumenor.embeddings.glimvar import ZZFeatureMap

__all__ = ["ZZFeatureMap"]
