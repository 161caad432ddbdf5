function result = keydemo(imagefile, outfile, varargin)
%KEYDEMO  Match an image against a rotated and scaled view of itself.
%   KEYDEMO loads the sample photograph coffee.png, makes a second view of it
%   by a known transformation (a rotation by 30 degrees and a scaling by 0.75,
%   done with INTERP2), extracts the SIFT frames and descriptors of both with
%   KEYEXTRACT, matches them with KEYPAIR, counts the matches that the known
%   transformation confirms (the matched point within 3 pixels of where the
%   transformation puts it), then verifies the matches with KEYVERIFY, which
%   fits a homography to them without knowing the transformation. It prints a
%   summary with the time of every stage, the inliers of the fitted homography
%   (how many of them the known transformation confirms) and how far the fitted
%   homography puts the four corners of the image from where the known one puts
%   them, and writes the picture of the matches to matches.png in the current
%   folder: both views side by side, the inliers green and the outliers red,
%   with a band below them that says what was matched, the counts and what the
%   colours mean.
%
%   KEYDEMO(IMAGEFILE, OUTFILE) uses another image and writes another file;
%   an empty IMAGEFILE keeps the sample photograph.
%   KEYDEMO(IMAGEFILE, OUTFILE, 'Name', value, ...) changes the second view or
%   the drawing:
%     'Angle'     rotation in degrees, from +x toward +y (default 30)
%     'Scale'     scale factor (default 0.75)
%     'MaxLines'  matches drawn, evenly picked (default 100)
%   and passes any other option on to KEYEXTRACT (for example 'PeakThreshold').
%
%   R = KEYDEMO(...) returns the results as a structure: the images I1, I2, the
%   homography H from I1 to I2 (1-based coordinates), frames F1, F2, matches M,
%   the logical row correct, the counts nmatches, ncorrect, the precision, the
%   INFO structures of KEYEXTRACT (info1, info2) and the matching time; and of
%   the verification: the fitted homography Hfit ([] when none was found), the
%   logical row inliers, ninliers, the INFO structure of KEYVERIFY (verify), the
%   1 x 4 corner errors in pixels (cornererror; NaN without a homography) and
%   the verification time tverify.
%
%   Example:
%     keydemo                                % coffee.png; writes matches.png here
%     R = keydemo(keysample('chelsea.png'), 'cat.png', 'Angle', 45, 'Scale', 0.5);
%     fprintf('%d of %d matches correct\n', R.ncorrect, R.nmatches);
%
%   See also KEYEXTRACT, KEYPAIR, KEYVERIFY, KEYMATCHIMAGE, KEYSAMPLE.

require_modules('keydemo', 'keyextract', 'keypair', 'keyverify_core', 'gaussblur');
if nargin < 1 || isempty(imagefile)
  imagefile = keysample('coffee.png');
end
if nargin < 2 || isempty(outfile)
  outfile = 'matches.png';
end
if ~ischar(imagefile) || ~ischar(outfile)
  error('keysift:keydemo:badArguments', 'keydemo: IMAGEFILE and OUTFILE must be file names');
end
angle = 30;
scale = 0.75;
maxlines = 100;
extract_opts = {};
if mod(numel(varargin), 2) ~= 0
  error('keysift:keydemo:badOptions', 'keydemo: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  if ~ischar(varargin{k})
    error('keysift:keydemo:badOptions', 'keydemo: option names must be strings');
  end
  value = varargin{k + 1};
  switch lower(varargin{k})
    case 'angle'
      if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~isfinite(value)
        error('keysift:keydemo:badAngle', 'keydemo: ''Angle'' must be a finite number of degrees');
      end
      angle = double(value);
    case 'scale'
      if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~(value > 0.05) || ~(value < 20)
        error('keysift:keydemo:badScale', 'keydemo: ''Scale'' must be a number between 0.05 and 20');
      end
      scale = double(value);
    case 'maxlines'
      maxlines = value;
    otherwise
      % the rest go to keyextract, but a near miss of one of ours is a mistake
      own = {'Angle', 'Scale', 'MaxLines'};
      if nearest_name(varargin{k}, own) > 0
        unknown_option('keydemo', varargin{k}, own);
      end
      extract_opts(end + 1:end + 2) = varargin(k:k + 1);
  end
end

I1 = imread(imagefile);
[I2, H] = similarity_view(I1, angle, scale);

[F1, D1, info1] = keyextract(I1, extract_opts{:});
[F2, D2, info2] = keyextract(I2, extract_opts{:});
t = tic;
M = keypair(D1, D2);
tmatch = toc(t);
t = tic;
[Hfit, inliers, vinfo] = keyverify(F1, F2, M);
tverify = toc(t);
[~, name, ext] = fileparts(imagefile);
title = sprintf('keydemo: %s%s and a view of it turned by %g degrees, scaled by %g', name, ext, angle, scale);
[J, correct] = keymatchimage(I1, I2, F1, F2, M, 'Transform', H, 'Tolerance', 3, 'Title', title, ...
                             'MaxLines', maxlines, 'Inliers', inliers);
imwrite(J, outfile);
% the corners of the first image, mapped by the fitted and by the known homography
[h1, w1, ~] = size(I1);
corners = [1 w1 1 w1; 1 1 h1 h1; 1 1 1 1];
cornererror = NaN(1, 4);
if ~isempty(Hfit)
  a = Hfit * corners;
  b = H * corners;
  cornererror = hypot(a(1, :) ./ a(3, :) - b(1, :) ./ b(3, :), a(2, :) ./ a(3, :) - b(2, :) ./ b(3, :));
end

nm = size(M, 2);
nc = nnz(correct);
precision = nc / max(nm, 1);
fprintf('keydemo: %s%s (%d x %d) against a view rotated by %g degrees and scaled by %g (%d x %d)\n', ...
        name, ext, size(I1, 2), size(I1, 1), angle, scale, size(I2, 2), size(I2, 1));
fprintf('keydemo: time per stage in ms  scale space   peaks  refine  orient  describe   total  frames\n');
print_times('first image ', info1);
print_times('second image', info2);
fprintf('keydemo: %d matches in %.1f ms; %d correct within 3 px of the known transformation (precision %.1f %%)\n', ...
        nm, 1000 * tmatch, nc, 100 * precision);
ni = nnz(inliers);
if isempty(Hfit)
  fprintf('keydemo: keyverify found no homography in %.1f ms: %s\n', 1000 * tverify, vinfo.message);
else
  fprintf(['keydemo: keyverify: %d of the matches are inliers of a homography (%d iterations, %.1f ms); ' ...
           '%d of them correct, %d not\n'], ni, vinfo.iterations, 1000 * tverify, ...
          nnz(inliers & correct), nnz(inliers & ~correct));
  fprintf(['keydemo: the fitted homography puts the corners of the image %.2f px (mean) and %.2f px ' ...
           '(largest) from the known transformation''s\n'], mean(cornererror), max(cornererror));
end
fprintf('keydemo: wrote %s (%d of the %d matches drawn, green inliers and red outliers, with a legend)\n', ...
        outfile, min(nm, maxlines), nm);

if nargout > 0
  result = struct('I1', I1, 'I2', I2, 'H', H, 'F1', F1, 'F2', F2, 'M', M, ...
                  'correct', correct, 'nmatches', nm, 'ncorrect', nc, ...
                  'precision', precision, 'info1', info1, 'info2', info2, 'tmatch', tmatch, ...
                  'Hfit', Hfit, 'inliers', inliers, 'ninliers', ni, 'verify', vinfo, ...
                  'cornererror', cornererror, 'tverify', tverify);
end
end

function print_times(label, info)
tm = info.time;
fprintf('keydemo:   %s        %7.1f %7.1f %7.1f %7.1f %9.1f %7.1f %7d\n', label, ...
        1000 * tm.scalespace, 1000 * tm.peaks, 1000 * tm.refine, 1000 * tm.orient, ...
        1000 * tm.describe, 1000 * tm.total, info.frames);
end

% I rotated by ANGLE degrees and scaled by SCALE about its origin, on a canvas that
% holds all of it; H maps 1-based points of I to the new image.
function [J, H] = similarity_view(I, angle, scale)
[h, w, nc] = size(I);
a = angle * pi / 180;
A = scale * [cos(a) -sin(a); sin(a) cos(a)];
corners = A * [1 w 1 w; 1 1 h h];
lo = min(corners, [], 2);
hi = max(corners, [], 2);
H = [A, 1 - lo; 0 0 1];
W2 = floor(hi(1) - lo(1)) + 1;
H2 = floor(hi(2) - lo(2)) + 1;
[X2, Y2] = meshgrid(1:W2, 1:H2);
p = H \ [X2(:)'; Y2(:)'; ones(1, W2 * H2)];
src = double(I);
if isinteger(I)
  src = src / double(intmax(class(I)));
end
J = zeros(H2, W2, nc);
for c = 1:nc
  plane = src(:, :, c);
  if scale < 1
    % smooth away what the smaller grid cannot hold before sampling it
    plane = gaussblur(plane, 0.5 * sqrt(1 / scale ^ 2 - 1));
  end
  J(:, :, c) = reshape(interp2(plane, p(1, :), p(2, :), 'linear', 0), H2, W2);
end
if isa(I, 'uint8')
  J = uint8(round(255 * J));
end
end

%!test
%! % a small run: the demo writes its picture and most matches are right
%! out = [tempname() '.png'];
%! I = imread(keysample('chelsea.png'));
%! f = [tempname() '.png'];
%! imwrite(I(61:220, 101:300, :), f);
%! R = keydemo(f, out);
%! J = imread(out);
%! assert(size(J, 3), 3);
%! assert(size(J, 2), size(R.I1, 2) + size(R.I2, 2));
%! assert(size(J, 1) > max(size(R.I1, 1), size(R.I2, 1)));   % the legend below
%! assert(R.nmatches > 20);
%! assert(R.precision > 0.8);
%! % the verification keeps the right matches and finds the transformation
%! assert(isequal(size(R.Hfit), [3 3]));
%! assert(R.ninliers >= 0.9 * R.ncorrect);
%! assert(nnz(R.inliers & ~R.correct) <= 2);
%! assert(max(R.cornererror) < 2);
%! % inliers green, outliers red: both colours are in the picture when both exist
%! green = J(:, :, 1) == 0 & J(:, :, 2) == 255 & J(:, :, 3) == 0;
%! assert(any(green(:)));
%! delete(out); delete(f);

%!error <IMAGEFILE and OUTFILE must be file names> keydemo(1)
%!error <'Scale' must be a number between> keydemo('', 'x.png', 'Scale', 0)
