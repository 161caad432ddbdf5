%KEYEXTRACT  SIFT keypoints and descriptors of an image.
%   [FRAMES, DESCRS] = KEYEXTRACT(I)
%   [FRAMES, DESCRS, INFO] = KEYEXTRACT(I, 'Name', value, ...)
%
%   Detects the keypoints of the image I and computes their descriptors, in
%   compiled code on all the cores this process may use: the pipeline KEYPIPELINE
%   writes out step by step with the modules, to the same bits for every thread
%   count (the README's Methods section tells the stages and the memory). I is a
%   grey (M x N) or RGB (M x N x 3) image of class logical, uint8, uint16,
%   uint32, int8, int16, int32, single or double, scaled to [0, 1] as IM2DOUBLE
%   scales it; RGB becomes grey with the weights 0.2989, 0.5870, 0.1140. A
%   single or double image with values outside [0, 1] warns
%   (keysift:keyextract:range) and is used as given. NaN pixels are missing
%   data: a frame that a NaN reached, or that could not be described (a flat
%   patch, a given frame outside the image), is dropped; every other frame has
%   a unit descriptor. A call that needs more memory than the process can have
%   is refused before it starts, or as soon as its frames outgrow the room
%   (keysift:keyextract:outOfMemory, as for an allocation that fails all the
%   same); everything is released and the next call runs.
%
%   FRAMES is 4 x K: x (column) and y (row), 1-based, sigma in image pixels and
%   theta in radians from +x toward +y. DESCRS is 128 x K, column k describing
%   FRAMES(:,k): RootSIFT descriptors unless 'RootSIFT' is false. INFO counts
%   what each stage kept per octave (octaves, sizes, maxima, minima, refined,
%   masked, oriented, frames, dropped) and gives the working memory held at
%   most (memory, bytes) and the time of each stage (time: scalespace, peaks,
%   refine, orient, describe, total; seconds).
%
%   Options (names in any letter case):
%     'Octaves'         number of octaves (default: until the image is too small)
%     'Levels'          S, levels per octave (default 3)
%     'FirstOctave'     -1 (default: the image doubled), 0 (the image itself: a
%                       third of the frames, several times faster) or more
%     'PeakThreshold'   DoG contrast threshold for images in [0, 1] at S = 3,
%                       scaled for other S (default 0.01)
%     'EdgeThreshold'   keep keypoints whose principal curvatures' ratio is
%                       below this, >= 1 (default 10; Inf: no limit)
%     'Magnif'          descriptor bin size in units of sigma (default 3)
%     'Upright'         true: no orientation stage, every theta 0 (default false)
%     'MaxFeatures'     keep at most this many frames, the strongest (default Inf)
%     'Mask'            logical M x N: keypoints at false pixels are dropped
%     'Frames'          4 x K frames to describe instead of detecting
%     'DescriptorClass' 'double' (default), 'single' or 'uint8' (min(255,
%                       round(512 * d)))
%     'RootSIFT'        true (default): each descriptor L1-normalised, then its
%                       square root taken (unit length still); false: the plain
%                       descriptor, as KEYSIG gives it. Earlier versions defaulted
%                       to false: match plain descriptors stored by them only with
%                       plain ones, or convert them: sqrt(double(D) ./ sum(double(D)))
%     'Verbose'         true: print the counts and times per octave (false)
%     'Threads'         threads, 1 ... 1024 (default: the cores this process may
%                       use); every count gives the same result
%
%   The defaults are the classical choices, not a fit to sample images; the
%   README gives what they find on bench/quality beside OpenCV's SIFT.
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     [f, d, info] = keyextract(I);
%     size(f)
%     imwrite(keyframesimage(I, f), 'frames.png');
%
%   See also KEYPIPELINE, KEYMATCH, KEYVERIFY, KEYFRAMESIMAGE, KEYDEMO.
