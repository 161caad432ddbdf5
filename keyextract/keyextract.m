%KEYEXTRACT  SIFT keypoints and descriptors of an image.
%   [FRAMES, DESCRS] = KEYEXTRACT(I) detects the keypoints of the image I and
%   computes their descriptors, in one call of compiled code on all the cores
%   this process may use.
%
%   I is a grey (M x N) or RGB (M x N x 3) image of class logical, uint8,
%   uint16, uint32, int8, int16, int32, single or double, scaled to [0, 1] as
%   IM2DOUBLE does: integer classes map their whole range onto [0, 1] (signed
%   ones shifted first, so int8 -128 is 0 and 127 is 1); logical, single and
%   double are taken as they are. RGB is converted to grey with the weights
%   0.2989, 0.5870, 0.1140. A single or double image with values outside [0, 1]
%   (often 0 ... 255 doubles) gives the warning 'keysift:keyextract:range' and is used
%   as given; the thresholds assume [0, 1].
%
%   NaN pixels are missing data: a frame whose computation reached a NaN (or
%   infinite) pixel, i.e. one with a non-finite coordinate or descriptor entry,
%   is dropped. So is a frame that could not be described, whose descriptor
%   came out all zero: a given frame outside the image, one whose values the
%   single-precision descriptor stage cannot hold (a theta of 4e38 or more, a
%   position beyond about 3e38), one with no gradient in its window (a flat
%   patch). Every other frame is kept, with a unit descriptor, so no frame
%   comes out with a non-finite entry or a zero descriptor. A NaN spreads with the smoothing, so it reaches farther at
%   coarse scales. INFO.dropped counts the frames dropped.
%
%   FRAMES is 4 x K, one keypoint per column, in image coordinates:
%     FRAMES(1,k)  x, the column, 1-based (x = 1 is the centre of column 1)
%     FRAMES(2,k)  y, the row, 1-based
%     FRAMES(3,k)  sigma, the keypoint's scale in image pixels
%     FRAMES(4,k)  theta, the orientation in radians, measured from the +x
%                  direction (growing column) toward the +y direction (growing
%                  row), as atan2(dy, dx)
%   DESCRS is 128 x K, one unit-length descriptor per frame (column k describes
%   FRAMES(:,k)).
%
%   [FRAMES, DESCRS, INFO] = KEYEXTRACT(...) also returns a structure with the
%   counts per stage and octave and the time of each stage:
%     INFO.octaves   the octave indices o (an octave has pixels 2^o image pixels wide)
%     INFO.sizes     2 x numel(octaves), rows and columns of each octave
%     INFO.maxima, INFO.minima   candidate extrema of the DoG, per octave
%     INFO.refined   keypoints kept by keyfit (contrast, edge and fit tests)
%     INFO.masked    keypoints left after the 'Mask' (equal to refined without one)
%     INFO.oriented  frames after the orientation stage (one per orientation)
%     INFO.frames    the number of frames returned
%     INFO.dropped   frames dropped: a NaN pixel reached them, or they could
%                    not be described (see above)
%     INFO.memory    bytes of working memory the call held at most (its
%                    buffers and the outputs)
%     INFO.time      seconds spent in: scalespace, peaks, refine, orient,
%                    describe, and total (the stages run tile by tile on all
%                    threads: each gets the share of the wall time that the
%                    threads spent in it; refine is putting the tiles' frames
%                    back in order)
%
%   How: the pipeline of KEYPIPELINE, which writes it out step by step with the
%   modules GAUSSBLUR, KEYFIT, KEYANGLE and KEYSIG (read it to see
%   what each stage does); KEYEXTRACT calls the same modules' compiled cores and
%   gives the same frames and descriptors to the bit, for every number of
%   threads. The Gaussian scale space is built octave by octave. The first octave
%   (FirstOctave -1, the default: the image doubled by linear interpolation; 0:
%   the image itself) holds the levels s = -1 ... S+1 of smoothing
%   sigma0 * 2^(s/S) octave pixels, sigma0 = 1.6, made incrementally from the
%   assumed camera blur of 0.5 image pixels. Each next octave takes the levels
%   S-1, S and S+1 of the previous one, subsampled by 2, and smooths on from
%   there, until an octave's side would fall below 8 pixels. Differences of
%   adjacent levels form the DoG octave. A sample of it is a maximum when it is
%   above each of its 26 neighbours that comes earlier in linear order (a lower
%   level; the same level and a lower column; the same column and a lower row)
%   and not below each later one, a minimum the same way round: of equal
%   samples that top a peak (the two either side of a symmetric blob's centre on
%   the doubled grid) the first in linear order is kept, so such a blob is found
%   wherever it is centred. The maxima and minima are refined,
%   weak and edge-like ones dropped, orientations assigned and descriptors
%   computed, each on the level nearest its scale (a frame at level S-0.5 or
%   above on the next octave's level s-S, which has the same smoothing on a grid
%   half the size). Frames are finally mapped from octave to image coordinates:
%   x = 2^o * x_octave + 1, and sigma = 2^o * sigma0 * 2^(s/S).
%
%   Memory: no level is ever held whole. Each octave is cut into square tiles,
%   and each thread makes a tile's levels on the tile and a margin around it
%   (what the stages read there: the smoothing's taps, the refinement's moves,
%   the orientation and descriptor windows), then its extrema, orientations and
%   descriptors, and goes on to the next tile in the same buffers; the image is
%   read and doubled a tile at a time. An octave after the first takes its
%   first levels from a band of columns that the one before fills as its tiles
%   are done. So the working memory grows with the image's height and the
%   number of threads, not with its area: tens of MB per thread, a band of each
%   octave, and the frames (about 550 bytes each until they reach the host).
%   Every tile size and thread count gives the same bits. Before it
%   allocates anything, KEYEXTRACT works out what the call needs; where that is
%   more than the process can have (the available memory, the room under its
%   cgroup's memory.max and under its address-space limit RLIMIT_AS, ulimit -v)
%   it stops with an error that names both (identifier
%   keysift:keyextract:outOfMemory) instead of being killed by the system.
%   INFO.memory is the most it held.
%
%   Options, as 'Name', value pairs (names in any letter case):
%     'Octaves'         number of octaves (default: until the image is too small)
%     'Levels'          S, levels per octave (default 3)
%     'FirstOctave'     index of the first octave (default -1: the image doubled;
%                       0: the image itself, about a third of the frames,
%                       several times faster; 1: every other pixel)
%     'PeakThreshold'   contrast threshold on the interpolated DoG value |D|,
%                       for images in [0, 1] and S = 3 (default 0.01). The DoG
%                       of S levels per octave is about (2^(1/S) - 1) times the
%                       scale-normalised Laplacian, so for other S the value
%                       passed to KEYFIT is scaled by (2^(1/S) - 1) / (2^(1/3) - 1);
%                       the candidate extrema must reach 0.8 of that
%     'EdgeThreshold'   edge ratio r >= 1: a keypoint is kept while the ratio of
%                       its principal curvatures is below r (default 10); Inf: no
%                       limit on the ratio (keypoints whose curvatures have
%                       opposite signs are still dropped)
%     'Magnif'          descriptor bin size in units of sigma, from 1e-6 to 1e6
%                       (default 3)
%     'Upright'         true: no orientation stage, every theta is 0 (default false)
%     'MaxFeatures'     keep at most this many frames, the strongest by DoG
%                       contrast (default Inf)
%     'Mask'            logical M x N image; keypoints at false pixels are dropped
%                       ('MaxFeatures' and 'Mask' choose among detected
%                       keypoints: with 'Frames' they are refused)
%     'Frames'          4 x K frames in the format of FRAMES: describe these
%                       instead of detecting, each on the octave and level its
%                       sigma falls in (a sigma beyond the octaves built is
%                       described on the nearest level there is); FRAMES is
%                       returned as given, less the frames dropped (a NaN
%                       pixel reached them, or they could not be described)
%     'DescriptorClass' 'double' (default), 'single', or 'uint8', the latter as
%                       min(255, round(512 * d))
%     'RootSIFT'        true: each descriptor is L1-normalised, then its square
%                       root taken (default false)
%     'Verbose'         true: print the counts and times per octave (default false)
%     'Threads'         number of threads, a positive integer of at most 1024
%                       (default: the cores this process may run on, from its
%                       CPU affinity and its container's CPU quota). The results
%                       are the same for every number.
%
%   The defaults are the classical choices, not a fit to sample images:
%   sigma0 = 1.6 and S = 3; the image doubled for the first octave, so that the
%   finest scales, where fine detail has its keypoints, are sampled densely
%   enough to be found; a contrast threshold of 0.03 / S on the DoG of an image
%   in [0, 1] (0.01 at S = 3), which keeps extrema well clear of the DoG of
%   quantisation and sensor noise; an edge ratio of 10. They were checked, not
%   tuned, on bench/quality: the two sample photographs and eight scenes of
%   other kinds (textured ground, a face, printed text, streets, a city from the
%   air), each turned, scaled, blurred, noised and JPEG-compressed. There they
%   give 1.6 times the correct matches of OpenCV's SIFT at its defaults, at a
%   precision no lower (96.3 % against 96.2 % over the 60 pairs); on printed
%   text the precision is lower (87 % against 90 to 92 %: repeated glyphs give
%   the small frames look-alikes), on textured ground and streets higher.
%   Lower thresholds find more and cost more time; with FirstOctave 0 the
%   extraction is several times faster but finds fewer correct matches than
%   OpenCV on most scenes.
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     [f, d, info] = keyextract(I);
%     imwrite(keyframesimage(I, f), 'frames.png');
%
%   See also KEYPIPELINE, KEYPAIR, KEYMATCHIMAGE, KEYFRAMESIMAGE, KEYDEMO.
