"""Classification results equal a numpy ranking and softmax of random scores."""

import numpy as np
import pytest

import kz_driver


def document(**post):
    entry = {"OutputPostprocessType": "Classification"}
    entry.update(post)
    return {"ConfigVersion": 1,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": 224, "InputW": 224, "InputC": 3}],
            "POST_PROCESS": [entry]}


def classify(build_dir, scores, **post):
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, document(**post), [[kz_driver.tensor(scores)]]))
    return result


def ranking(scores):
    """Highest score first; among equal scores the higher class first."""
    return np.argsort(scores, kind="stable")[::-1]


def softmax(scores):
    shifted = np.exp(scores.astype(np.float64) - np.float64(scores.max()))
    return (shifted / shifted.sum()).astype(np.float32)


@pytest.mark.parametrize("softmax_enabled", [False, True])
def test_top_k_is_the_numpy_ranking(build_dir, softmax_enabled):
    rng = np.random.default_rng(11)
    scores = rng.normal(0.0, 3.0, size=(1, 1000)).astype(np.float32)
    scores[0, 10:14] = scores[0, 500]  # ties among the best
    scores[0, 500] += 100.0
    scores[0, 10:14] += 50.0
    result = classify(build_dir, scores, OutputTopK=7, OutputSoftmaxEn=softmax_enabled)
    flat = scores.ravel()
    order = ranking(flat)[:7]
    assert [entry["category_id"] for entry in result] == order.tolist()
    assert [entry["category_id"] for entry in result][1:5] == [13, 12, 11, 10]
    want = softmax(flat)[order] if softmax_enabled else flat[order]
    np.testing.assert_allclose([entry["score"] for entry in result], want, rtol=1e-6, atol=1e-12)
    assert [entry["label"] for entry in result] == [str(c) for c in order]


def test_threshold_walk_stops_at_the_first_low_score(build_dir):
    rng = np.random.default_rng(12)
    scores = rng.uniform(-1.0, 1.0, size=200).astype(np.float32)
    threshold = 0.5
    result = classify(build_dir, scores, OutputConfThreshold=threshold, OutputClassIDAdjustment=3)
    want = []
    for c in ranking(scores):
        if abs(float(scores[c])) < threshold:
            break
        want.append(c)
    assert len(want) > 5, "the case must list several classes"
    assert [entry["category_id"] for entry in result] == [c - 3 for c in want]
    assert [entry["score"] for entry in result] == [float(scores[c]) for c in want]
    assert all(entry["label"] == "background" for entry in result if entry["category_id"] < 0)


def test_softmax_of_dequantised_uint8(build_dir):
    rng = np.random.default_rng(13)
    codes = rng.integers(0, 256, size=(1, 100), dtype=np.uint8)
    frame = [kz_driver.tensor(codes, scale=0.0625, zero=100)]
    (result,) = kz_driver.frame_results(
        kz_driver.run(build_dir, document(OutputTopK=100, OutputSoftmaxEn=True), [frame]))
    real = ((codes.astype(np.float32) - np.float32(100)) * 0.0625).astype(np.float32).ravel()
    order = ranking(real)
    assert [entry["category_id"] for entry in result] == order.tolist()
    np.testing.assert_allclose([entry["score"] for entry in result], softmax(real)[order], rtol=1e-6, atol=1e-12)
    assert sum(entry["score"] for entry in result) == pytest.approx(1.0, abs=1e-5)
