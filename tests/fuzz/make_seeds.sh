#!/bin/sh
# Makes the fuzz targets' seed corpora with the real tools: pictures by
# netpbm, ImageMagick and cjpeg, class files by javac, disc images by
# xorriso, sample files by sox and vagenc, and the rest by the engine's own
# writers (zy_fuzz_seedgen). One folder per target under OUT.
#
#   make_seeds.sh OUT SEEDGEN DATA_DIR VAGENC
set -e
out=$1
seedgen=$2
data=$3
vagenc=$4
if [ -z "$vagenc" ]; then
  echo "usage: make_seeds.sh OUT SEEDGEN DATA_DIR VAGENC" >&2
  exit 2
fi
for tool in pnmtopng pamtotga ppmtobmp cjpeg convert javac xorriso sox python3; do
  command -v $tool >/dev/null || { echo "make_seeds.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
rm -rf "$out"
mkdir -p "$out"
out=$(abs "$out")
seedgen=$(abs "$seedgen")
data=$(abs "$data")
vagenc=$(abs "$vagenc")
work=$out/work
mkdir -p "$work"
for t in volume clipstream geom dstream classfile descriptor png jpeg tga bmp termlang url httpdate voicebox bankfill disc \
         wav_header vag_header svag_header animation_tracks world clump_entries entityrecord machinetext schematext rootdir scriptbytes \
         rulescan ruleparse rulecompile ruleprograms demooptions padscript ioman_paths; do
  mkdir -p "$out/$t"
done

"$seedgen" "$out"
# Clips with packets, one a picture, read through clip streams.
cp "$out/volume/clip.zy" "$out/clipstream/"

# Pictures: small, so that a mutation touches the parts that matter.
cd "$work"
convert -size 7x5 gradient:red-blue -depth 8 rgb.ppm
convert -size 6x4 gradient:white-black -depth 8 grey.pgm
convert -size 7x5 gradient:white-black -depth 8 alpha.pgm
convert -size 9x4 xc:red xc:lime xc:blue +append -depth 8 three.ppm
pnmtopng rgb.ppm > "$out/png/rgb.png"
pnmtopng -interlace grey.pgm > "$out/png/grey-interlaced.png"
pnmtopng -force -alpha=alpha.pgm rgb.ppm > "$out/png/alpha.png"
convert rgb.ppm -depth 16 png48:"$out/png/rgb16.png"
convert three.ppm png8:"$out/png/palette.png"
cjpeg rgb.ppm > "$out/jpeg/baseline.jpg"
cjpeg -progressive -restart 1 rgb.ppm > "$out/jpeg/progressive.jpg"
cjpeg -grayscale grey.pgm > "$out/jpeg/grey.jpg"
pamtotga -cmap -norle three.ppm > "$out/tga/colormap.tga"
pamtotga -cmap three.ppm > "$out/tga/colormap-rle.tga"
convert rgb.ppm -compress None tga:"$out/tga/truecolour.tga"
convert rgb.ppm -alpha on -compress RLE tga:"$out/tga/rgba-rle.tga"
pamtotga -mono grey.pgm > "$out/tga/grey-rle.tga"
pgmtopbm grey.pgm | ppmtobmp > "$out/bmp/bits1.bmp"
ppmtobmp -bpp=8 three.ppm > "$out/bmp/bits8.bmp"
ppmtobmp -bpp=24 rgb.ppm > "$out/bmp/bits24.bmp"
convert three.ppm -type Palette bmp3:"$out/bmp/palette.bmp"

# Class files as javac writes them.
mkdir -p classes
javac --release 8 -d classes "$data"/jclass/*.java 2>/dev/null
cp classes/*.class "$out/classfile/"

# Disc images from sector 16 on, with whole zero sectors at the end cut.
strip_image() {
  python3 - "$1" "$2" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()[16 * 2048:]
end = len(data)
while end >= 2048 and not any(data[end - 2048:end]):
    end -= 2048
open(sys.argv[2], 'wb').write(data[:end])
EOF
}
# xorriso's mkisofs form, tried once more when a run fails (it has crashed
# under load); a second failure stops here with each run's status and
# messages.
make_iso() {
  for attempt in 1 2; do
    status=0
    xorriso -as mkisofs -quiet "$@" 2>"$work/xorriso.err" || status=$?
    [ $status -eq 0 ] && return 0
    how="exit status $status"
    [ $status -gt 128 ] && how="$how, signal $((status - 128))"
    echo "make_seeds.sh: xorriso failed (attempt $attempt of 2, $how): xorriso -as mkisofs $*" >&2
    cat "$work/xorriso.err" >&2
  done
  exit 1
}
iso() {
  make_iso -no-pad "$@"
}
mkdir -p tree/SUB/DEEPER many deep
echo small > tree/SMALL.DAT
echo nested > tree/SUB/FILE.TXT
printf 'no extension' > tree/SUB/NOEXT
head -c 5000 /dev/zero | tr '\0' 'x' > tree/SUB/DEEPER/LARGE.BIN
i=0
while [ $i -lt 70 ]; do
  echo $i > many/F$i.DAT
  i=$((i + 1))
done
p=deep
for n in 1 2 3 4 5 6; do
  p=$p/DIRECTORY_NUMBER_${n}_ABCDEFGHIJK
done
mkdir -p "$p"
echo end > "$p/END.DAT"
iso -o tree.iso tree && strip_image tree.iso "$out/disc/tree"
# The same image cut short: its catalogue names sectors it does not hold.
head -c $(($(wc -c < "$out/disc/tree") - 4096)) "$out/disc/tree" > "$out/disc/tree-cut"
iso -o many.iso many && strip_image many.iso "$out/disc/many"
# Catalogues the disc server refuses: SUB's record patched to 0 bytes,
# SUB's records zeroed (a directory without its own), and SMALL.DAT's made
# a directory at SUB's extent (a directory listed twice).
python3 - "$out/disc/tree" <<'EOF'
import struct
import sys
tree = open(sys.argv[1], 'rb').read()
def find(lsn, name):
    at = (lsn - 16) * 2048
    while tree[at]:
        if tree[at + 33:at + 33 + tree[at + 32]] == name:
            return at
        at += tree[at]
root = struct.unpack_from('<I', tree, 156 + 2)[0]
sub, small = find(root, b'SUB'), find(root, b'SMALL.DAT;1')
empty = bytearray(tree)
struct.pack_into('<I', empty, sub + 10, 0)
open(sys.argv[1] + '-empty-directory', 'wb').write(empty)
zeroed = bytearray(tree)
at = (struct.unpack_from('<I', tree, sub + 2)[0] - 16) * 2048
zeroed[at:at + 2048] = bytes(2048)
open(sys.argv[1] + '-directory-without-records', 'wb').write(zeroed)
twice = bytearray(tree)
twice[small + 2:small + 14] = tree[sub + 2:sub + 14]
twice[small + 25] |= 2
open(sys.argv[1] + '-directory-twice', 'wb').write(twice)
EOF
iso -l -D -iso-level 3 -o deep.iso deep && strip_image deep.iso "$out/disc/deep"

# Samples for the loader: a short and a long mono tone and a stereo one,
# in a host folder and on a disc image of it.
media=$out/bankfill-media
mkdir -p "$media/host"
sox -n -r 48000 -c 1 -b 16 tone.wav synth 0.1 sine 440
sox -n -r 48000 -c 1 -b 16 long.wav synth 5 sine 220
sox -n -r 48000 -c 2 -b 16 stereo.wav synth 0.2 sine 330 sine 550
"$vagenc" tone.wav "$media/host/TONE.VAG"
"$vagenc" long.wav "$media/host/LONG.VAG"
"$vagenc" stereo.wav "$media/host/STEREO.VAG"
make_iso -o "$media/disc.iso" "$media/host"

cd /
rm -rf "$work"
