#!/usr/bin/python3
"""Adds TFLite model metadata to the BlazeFace short-range face detector.

The detector runtime only accepts an image model whose first input says how its pixel values are
normalised. The model file from the registry has no metadata, so this script writes a copy with a
`TFLITE_METADATA` buffer: input 0 is an RGB image whose values are (v - 127.5) / 127.5.

The original model bytes are kept unchanged at the end of the new file (at a 16-byte aligned place,
so the aligned tensor buffers stay aligned); a new root `Model` table in front of them refers to the
original subgraphs, operator codes and buffers and adds the metadata buffer and its `metadata` entry.

Usage: attach_metadata.py --generated DIR --input IN.tflite --output OUT.tflite
DIR holds the Python readers and writers flatc made from tflite_model.fbs and tflite_metadata.fbs.
"""

import argparse
import os
import sys
import tempfile

import flatbuffers

METADATA_NAME = b"TFLITE_METADATA"
MEAN = 127.5
STD = 127.5
ALIGN = 16

# Positions of the Model table's fields (published order).
MODEL_FIELDS = ("version", "operator_codes", "subgraphs", "description", "buffers",
                "metadata_buffer", "metadata", "signature_defs")


def field_offset(index):
    """The vtable slot of field `index`."""
    return 4 + 2 * index


def build_metadata(tfl):
    """The ModelMetadata flatbuffer (identifier "M001") for the detector's one input."""
    b = flatbuffers.Builder(1024)

    tfl.NormalizationOptions.StartMeanVector(b, 1)
    b.PrependFloat32(MEAN)
    mean = b.EndVector()
    tfl.NormalizationOptions.StartStdVector(b, 1)
    b.PrependFloat32(STD)
    std = b.EndVector()
    tfl.NormalizationOptions.Start(b)
    tfl.NormalizationOptions.AddMean(b, mean)
    tfl.NormalizationOptions.AddStd(b, std)
    normalization = tfl.NormalizationOptions.End(b)

    tfl.ProcessUnit.Start(b)
    tfl.ProcessUnit.AddOptionsType(b, tfl.ProcessUnitOptions.ProcessUnitOptions.NormalizationOptions)
    tfl.ProcessUnit.AddOptions(b, normalization)
    unit = tfl.ProcessUnit.End(b)

    tfl.ImageProperties.Start(b)
    tfl.ImageProperties.AddColorSpace(b, tfl.ColorSpaceType.ColorSpaceType.RGB)
    image = tfl.ImageProperties.End(b)

    tfl.Content.Start(b)
    tfl.Content.AddContentPropertiesType(b, tfl.ContentProperties.ContentProperties.ImageProperties)
    tfl.Content.AddContentProperties(b, image)
    content = tfl.Content.End(b)

    tensor_name = b.CreateString("image")
    tensor_description = b.CreateString("Input image to be detected.")
    tfl.TensorMetadata.StartProcessUnitsVector(b, 1)
    b.PrependUOffsetTRelative(unit)
    units = b.EndVector()
    tfl.TensorMetadata.Start(b)
    tfl.TensorMetadata.AddName(b, tensor_name)
    tfl.TensorMetadata.AddDescription(b, tensor_description)
    tfl.TensorMetadata.AddContent(b, content)
    tfl.TensorMetadata.AddProcessUnits(b, units)
    tensor = tfl.TensorMetadata.End(b)

    tfl.SubGraphMetadata.StartInputTensorMetadataVector(b, 1)
    b.PrependUOffsetTRelative(tensor)
    inputs = b.EndVector()
    tfl.SubGraphMetadata.Start(b)
    tfl.SubGraphMetadata.AddInputTensorMetadata(b, inputs)
    subgraph = tfl.SubGraphMetadata.End(b)

    name = b.CreateString("BlazeFace short range")
    description = b.CreateString("Detects faces in an image (short range, 128 x 128 input).")
    license_text = b.CreateString("Apache License. Version 2.0 http://www.apache.org/licenses/LICENSE-2.0.")
    min_parser = b.CreateString("1.0.0")
    tfl.ModelMetadata.StartSubgraphMetadataVector(b, 1)
    b.PrependUOffsetTRelative(subgraph)
    subgraphs = b.EndVector()
    tfl.ModelMetadata.Start(b)
    tfl.ModelMetadata.AddName(b, name)
    tfl.ModelMetadata.AddDescription(b, description)
    tfl.ModelMetadata.AddSubgraphMetadata(b, subgraphs)
    tfl.ModelMetadata.AddLicense(b, license_text)
    tfl.ModelMetadata.AddMinParserVersion(b, min_parser)
    root = tfl.ModelMetadata.End(b)
    b.Finish(root, file_identifier=b"M001")
    return bytes(b.Output())


def vector_elements(tab, start):
    """Absolute positions of the tables a vector of offsets at `start` (its length word) refers to."""
    count = tab.Get(flatbuffers.number_types.Uint32Flags, start)
    first = start + 4
    return [tab.Indirect(first + 4 * i) for i in range(count)]


def attach(tfl, original, metadata):
    if len(original) < 8 or original[4:8] != b"TFL3":
        raise ValueError("the input is not a TFLite model (no TFL3 identifier)")
    model = tfl.Model.Model.GetRootAs(original, 0)
    tab = model._tab
    for i in range(model.MetadataLength()):
        if model.Metadata(i).Name() == METADATA_NAME:
            raise ValueError("the input already carries TFLITE_METADATA")

    # Absolute positions of the original root's reference fields (None when absent).
    refs = {}
    for index, field in enumerate(MODEL_FIELDS):
        if field == "version":
            continue
        o = tab.Offset(field_offset(index))
        refs[field] = tab.Indirect(tab.Pos + o) if o != 0 else None
    if refs["buffers"] is None:
        raise ValueError("the input model has no buffers")

    blob = original + b"\0" * ((-len(original)) % ALIGN)
    b = flatbuffers.Builder(len(blob) + len(metadata) + 4096)
    # The original bytes go in first, so they end up last; builder offsets count from the end.
    b.Prep(ALIGN, len(blob))
    b.head = b.head - len(blob)
    b.Bytes[b.head:b.head + len(blob)] = blob

    def old(position):
        return len(blob) - position

    b.StartVector(1, len(metadata), ALIGN)
    b.head = b.head - len(metadata)
    b.Bytes[b.head:b.head + len(metadata)] = metadata
    data = b.EndVector()
    tfl.Buffer.Start(b)
    tfl.Buffer.AddData(b, data)
    metadata_buffer = tfl.Buffer.End(b)

    old_buffers = vector_elements(tab, refs["buffers"])
    metadata_index = len(old_buffers)
    tfl.Model.StartBuffersVector(b, len(old_buffers) + 1)
    b.PrependUOffsetTRelative(metadata_buffer)
    for position in reversed(old_buffers):
        b.PrependUOffsetTRelative(old(position))
    buffers = b.EndVector()

    entry_name = b.CreateString(METADATA_NAME)
    tfl.Metadata.Start(b)
    tfl.Metadata.AddName(b, entry_name)
    tfl.Metadata.AddBuffer(b, metadata_index)
    entry = b.EndObject()
    old_entries = vector_elements(tab, refs["metadata"]) if refs["metadata"] is not None else []
    tfl.Model.StartMetadataVector(b, len(old_entries) + 1)
    b.PrependUOffsetTRelative(entry)
    for position in reversed(old_entries):
        b.PrependUOffsetTRelative(old(position))
    entries = b.EndVector()

    tfl.Model.Start(b)
    tfl.Model.AddVersion(b, model.Version())
    for field, add in (("operator_codes", tfl.Model.AddOperatorCodes), ("subgraphs", tfl.Model.AddSubgraphs),
                       ("description", tfl.Model.AddDescription),
                       ("metadata_buffer", tfl.Model.AddMetadataBuffer),
                       ("signature_defs", tfl.Model.AddSignatureDefs)):
        if refs[field] is not None:
            add(b, old(refs[field]))
    tfl.Model.AddBuffers(b, buffers)
    tfl.Model.AddMetadata(b, entries)
    root = tfl.Model.End(b)
    b.Finish(root, file_identifier=b"TFL3")
    out = bytes(b.Output())

    tail_start = len(out) - len(blob)
    if tail_start % ALIGN != 0 or out[tail_start:tail_start + len(original)] != original:
        raise AssertionError("the original model bytes did not stay aligned at the end")
    return out


def check(tfl, original, result):
    """Reads the new file back: same graph, one more buffer holding the metadata."""
    before = tfl.Model.Model.GetRootAs(original, 0)
    after = tfl.Model.Model.GetRootAs(result, 0)
    assert result[4:8] == b"TFL3"
    assert after.Version() == before.Version()
    assert after.SubgraphsLength() == before.SubgraphsLength()
    assert after.OperatorCodesLength() == before.OperatorCodesLength()
    assert after.Description() == before.Description()
    assert after.BuffersLength() == before.BuffersLength() + 1
    for i in range(before.BuffersLength()):
        assert after.Buffers(i).DataLength() == before.Buffers(i).DataLength()
    found = [after.Metadata(i) for i in range(after.MetadataLength()) if after.Metadata(i).Name() == METADATA_NAME]
    assert len(found) == 1
    buffer = after.Buffers(found[0].Buffer())
    data = bytes(buffer.DataAsNumpy()) if buffer.DataLength() else b""
    assert tfl.ModelMetadata.ModelMetadata.ModelMetadataBufferHasIdentifier(data, 0)
    meta = tfl.ModelMetadata.ModelMetadata.GetRootAs(data, 0)
    tensor = meta.SubgraphMetadata(0).InputTensorMetadata(0)
    unit = tensor.ProcessUnits(0)
    assert unit.OptionsType() == tfl.ProcessUnitOptions.ProcessUnitOptions.NormalizationOptions
    options = tfl.NormalizationOptions.NormalizationOptions()
    table = unit.Options()
    options.Init(table.Bytes, table.Pos)
    assert options.Mean(0) == MEAN and options.Std(0) == STD


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--generated", required=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    sys.path.insert(0, args.generated)
    import importlib

    class Modules:
        def __getattr__(self, name):
            return importlib.import_module("tflite." + name)

    tfl = Modules()
    with open(args.input, "rb") as f:
        original = f.read()
    metadata = build_metadata(tfl)
    result = attach(tfl, original, metadata)
    check(tfl, original, result)

    out_dir = os.path.dirname(os.path.abspath(args.output))
    os.makedirs(out_dir, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".face-model-", dir=out_dir)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(result)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, args.output)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    print(f"{args.output}: {len(result)} bytes ({len(original)} model + metadata)")


if __name__ == "__main__":
    main()
