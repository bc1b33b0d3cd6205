"""Fixture post-processing script for pipeline tests: the frame's byte tensor
as text; a frame whose text ends in "1" makes the script raise."""


class PostProcessor:
    def __init__(self, config):
        pass

    def forward(self, tensors, details):
        text = tensors[0].tobytes().decode()
        if text.endswith("1"):
            raise RuntimeError("script refuses " + text)
        return {"text": text}
